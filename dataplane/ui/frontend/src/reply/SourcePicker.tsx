// The external sources a contact, a group rule or one schedule may consult: a check box per source that
// is enabled and has tools allowed.
import type { ExternalSource } from "./ModelsSources";

/** The sources offered for linking: enabled, with at least one allowed tool, in the configured order. */
export function pickableSources(sources: readonly ExternalSource[] | undefined): ExternalSource[] {
  return (sources ?? []).filter((s) => s.enabled && (s.allowedTools ?? []).length > 0);
}

/**
 * The linked ids after one box changed. Ids of sources that are not offered at the moment (switched off,
 * tools cleared) stay linked, so that a later edit of another box does not drop them unseen.
 */
export function toggleSource(chosen: readonly string[] | undefined, id: string, on: boolean): string[] {
  const list = (chosen ?? []).filter((x) => x !== id);
  return on ? [...list, id] : list;
}

export function SourcePicker(props: {
  label: string;
  sources: readonly ExternalSource[] | undefined;
  chosen: readonly string[] | undefined;
  disabled: boolean;
  onChange: (ids: string[]) => void;
}) {
  const offered = pickableSources(props.sources);
  if (offered.length === 0) return null;
  const chosen = props.chosen ?? [];
  return (
    <div className="field source-picker">
      <span className="field-label">{props.label}</span>
      <div className="choice-list">
        {offered.map((s) => (
          <label key={s.id} title={s.url}>
            <input
              type="checkbox"
              checked={chosen.includes(s.id)}
              disabled={props.disabled}
              onChange={(e) => props.onChange(toggleSource(chosen, s.id, e.target.checked))}
            />
            {s.name || s.id}
          </label>
        ))}
      </div>
    </div>
  );
}
