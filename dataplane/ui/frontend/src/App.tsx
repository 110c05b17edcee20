import { lazy, Suspense } from "react";
import { useHost } from "./host";

const ManagedSettings = lazy(() => import("./ManagedSettings"));

function Dashboard() {
  const host = useHost();
  return (
    <div className="window dashboard">
      <aside className="sidebar">
        <div className="sidebar-product">{host.product}</div>
      </aside>
      <main className="content" />
    </div>
  );
}

/** The managed settings window when the host runs this app, else the standalone dashboard. */
export default function App() {
  const host = useHost();
  if (!host.managed) return <Dashboard />;
  return (
    <Suspense fallback={<div className="page-loading">正在打开设置…</div>}>
      <ManagedSettings />
    </Suspense>
  );
}
