import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./base.css";
import { callReply, startRuntime } from "./runtime";
import { acceptHostAnswer } from "./host";
import { themeStore } from "./theme";

async function start(): Promise<void> {
  startRuntime();
  void themeStore.init();
  // The page shows the managed form until the program says otherwise; a failed answer keeps it.
  callReply("Host").then(acceptHostAnswer, () => undefined);
  const { default: App } = await import("./App");
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

void start();
