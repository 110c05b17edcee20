import "./managed.css";
import { useHost } from "./host";

/** The settings window the host opens. */
export default function ManagedSettings() {
  const host = useHost();
  return (
    <div className="window managed-window">
      <aside className="sidebar">
        <div className="sidebar-product">{host.product}</div>
      </aside>
      <main className="content" />
    </div>
  );
}
