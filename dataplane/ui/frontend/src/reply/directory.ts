// The synced conversation list of a rule tab (direct chats or groups) as the data service's directory gives
// it, while that directory may still be building.
import { useCallback, useEffect, useRef, useState } from "react";
import { Assistant } from "../replyApi";
import type { ExplainedError } from "../ui/errorDetail";
import { listLoadError } from "./fields";

export interface DirectoryConversation {
  conversationId: string;
  name?: string;
  lastMessageAt?: string;
}

/** How long a list waits before it is read again while the directory is still building. */
export const DIRECTORY_REREAD_MS = 5000;

export interface ConversationDirectory {
  /** The conversations last read: while the directory builds, the last read entries stay. */
  conversations: DirectoryConversation[];
  /** The last read gave the whole list: only then is a configured conversation missing from it unsynced. */
  complete: boolean;
  /** The data service says its directory is still building: the notice saying so ("" otherwise). */
  building: string;
  /** Why the last read failed. */
  error: string | ExplainedError;
  loading: boolean;
  /** Names the data service resolved by id for configured conversations that the list does not hold. */
  names: Readonly<Record<string, string>>;
  load: () => Promise<void>;
}

// The list each tab read last, by the list's name: a tab opened again while the directory builds keeps it.
const lastRead = new Map<string, DirectoryConversation[]>();

interface ListAnswer {
  ready?: boolean;
  matches?: DirectoryConversation[];
}

/** The entries of `earlier` with those of `later` laid over them by id (new ones appended). */
function merged(earlier: readonly DirectoryConversation[], later: readonly DirectoryConversation[]): DirectoryConversation[] {
  const out = new Map(earlier.map((c) => [c.conversationId, c]));
  for (const c of later) out.set(c.conversationId, { ...out.get(c.conversationId), ...c });
  return [...out.values()];
}

/**
 * Reads the list with `read` on mount, on `load` and again every DIRECTORY_REREAD_MS while the directory is
 * building; `what` ("联系人", "群聊") names the list in its texts. The ids of `configured` that no read list
 * holds are looked up by id, and the names found are kept.
 */
export function useConversationDirectory(read: () => Promise<unknown>, what: string, configured: readonly string[]): ConversationDirectory {
  const [conversations, setConversations] = useState<DirectoryConversation[]>(() => lastRead.get(what) ?? []);
  const [complete, setComplete] = useState(false);
  const [building, setBuilding] = useState("");
  const [error, setError] = useState<string | ExplainedError>("");
  const [loading, setLoading] = useState(false);
  const [names, setNames] = useState<Record<string, string>>({});
  const [reads, setReads] = useState(0);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const answer = (await read()) as ListAnswer | null;
      if (!live.current) return;
      const found = Array.isArray(answer?.matches) ? answer.matches : [];
      const ready = answer?.ready !== false;
      setConversations((held) => {
        const list = ready ? found : merged(held, found);
        lastRead.set(what, list);
        return list;
      });
      setComplete(ready);
      setBuilding(ready ? "" : what + "目录仍在建立，本页会每隔几秒自动重新读取，建好后列表即完整。");
      setError("");
    } catch (err) {
      if (!live.current) return;
      setComplete(false);
      setBuilding("");
      setError(listLoadError(err, what));
    } finally {
      if (live.current) {
        setLoading(false);
        setReads((n) => n + 1);
      }
    }
  }, [read, what]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (!building) return;
    const timer = setTimeout(() => void load(), DIRECTORY_REREAD_MS);
    return () => clearTimeout(timer);
  }, [building, reads, load]);

  const listed = new Set(conversations.map((c) => c.conversationId));
  const missing = configured.filter((id) => id && !listed.has(id) && !Object.hasOwn(names, id));
  const wanted = [...new Set(missing)].sort().join("\n");
  useEffect(() => {
    if (!wanted || reads === 0) return;
    let current = true;
    Assistant.conversationNames("wechat", wanted.split("\n")).then(
      (found) => {
        if (!current || !found || typeof found !== "object") return;
        const named = Object.entries(found as Record<string, unknown>).filter((e): e is [string, string] => typeof e[1] === "string" && e[1] !== "");
        if (named.length) setNames((held) => ({ ...held, ...Object.fromEntries(named) }));
      },
      () => undefined, // no name by id: the id stands
    );
    return () => {
      current = false;
    };
  }, [wanted, reads]);

  return { conversations, complete, building, error, loading, names, load };
}
