// Single page modules mounted on their own for the browser tests: "#page=history" or "#page=assistant".
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../../../src/base.css";
import { setToken } from "../../../src/runtime";
import { acceptHostAnswer } from "../../../src/host";
import { themeStore } from "../../../src/theme";
import { GenerationHistoryPage } from "../../../src/managed/GenerationHistory";
import ReplyAssistant from "../../../src/ReplyAssistant";
import { useCallback, useEffect, useState } from "react";
import { Manager, on } from "../../../src/runtime";
import { SourcesPage } from "../../../src/dashboard/Sources";
import { serviceState, type Overview } from "../../../src/dashboard/state";

/** The sources page as the managed window shows it, over the overview the program reports. */
function ManagedSources() {
  const [ov, setOv] = useState<Overview | null>(null);
  const refresh = useCallback(async () => setOv((await Manager.Overview()) as Overview), []);
  useEffect(() => {
    void refresh();
    return on("overview", (data) => setOv(data as Overview));
  }, [refresh]);
  if (!ov) return null;
  return <SourcesPage overview={ov} state={serviceState(ov, true, { dataPhase: "reachable", dataService: "owned" })} refresh={refresh} />;
}

const params = new URLSearchParams(location.hash.slice(1));
setToken(params.get("token") ?? "");
acceptHostAnswer({ managed: params.get("managed") !== "0", product: "Quornell" });
void themeStore.init();

const state = { present: true, compatible: true, status: { configUsable: true, outboundEnabled: true, agentSupported: true, defaultsSupported: true, crossStyleSupported: true } };
const page = params.get("page");
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <div className="window">
      <main className="content">
        {page === "history" ? (
          <GenerationHistoryPage />
        ) : page === "sources" ? (
          <ManagedSources />
        ) : (
          <ReplyAssistant state={state} tabs refresh={() => undefined} />
        )}
      </main>
    </div>
  </StrictMode>,
);
