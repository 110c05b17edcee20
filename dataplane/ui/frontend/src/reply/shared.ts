import type { AssistantConfig } from "./rules";

export interface AssistantFlags {
  agentSupported: boolean;
  defaultsSupported: boolean;
  crossStyleSupported: boolean;
}

/**
 * Where a save was started: `at` names the control, beside which its outcome shows; `what` names what is
 * saved, for the text of a refusal.
 */
export interface SaveOrigin {
  at: string;
  what: string;
  /** Put before the text of a failure, where the control's own texts say so ("保存失败："). */
  failed?: string;
  /** How the user makes the edit win after it met a change made elsewhere, where no button saves ("请重新选择"). */
  retry?: string;
  /** The edit sits in a detail view, whose "← 返回" leads to the list as stored. */
  back?: boolean;
}

/**
 * Saves a patch of top-level sections, built from the configuration the page holds, through the page's run
 * routine: what the patch changes of that copy is applied to the configuration as stored at the moment of
 * the save. Resolves whether it succeeded.
 */
export type SaveFn = (patch: Partial<AssistantConfig>, note: string, origin?: SaveOrigin) => Promise<boolean>;

/** The editors a page registers while they hold unsaved edits. */
export interface UnsavedRegistry {
  /** `place`: where on the page the edits are (the window names it when it asks about them). */
  set(page: string, key: string, discard: (() => void) | true, place?: { name: string; show?: () => void }): void;
  remove(page: string, key: string): void;
}
