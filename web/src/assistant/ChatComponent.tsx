// The assistant's chat: saved chats per storage key, the drawer, the chat dialogs and one view
// per visited chat (hidden ones keep running).
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ActionIcon, Alert, Button, Drawer, FocusTrap, Group, Menu, Modal, Text, TextInput, Tooltip } from "@mantine/core";
import {
  IconArrowsMaximize,
  IconArrowsMinimize,
  IconDots,
  IconHistory,
  IconPlus,
  IconX,
} from "@tabler/icons-react";
import type { ChatMessage } from "./chatMessages";
import { ChatRuntime } from "./chatRuntime";
import {
  CHAT_STORAGE_LIMIT,
  CUSTOM_TITLE_LENGTH,
  HISTORY_TEXTS,
  HistorySaver,
  isBlankThread,
  newThread,
  parseHistory,
  renamed,
  withDraft,
  withMessages,
  withoutThread,
  type ChatThread,
} from "./chatHistory";
import type { ChatMode } from "./chatRules";
import type { ToolDefinition } from "./chatService";
import { CHAT_KEY_PREFIX, type ChatContextItem, type ToolCallContext } from "./sqlAssistant";
import { ChatThreadView } from "./ChatThreadView";
import "./chat.css";

export interface RunPhase {
  phase: "start" | "end";
  mode: ChatMode;
  outcome?: string;
  durationMs?: number;
}

export interface ChatProps {
  storageKey: string;
  variant: "sidebar";
  minHeight: number;
  assistantName: string;
  onClose: () => void;
  composerPlaceholder: string;
  hiddenActionToolSlugs: string[];
  onRun: (phase: RunPhase) => void;
  chatModes: ChatMode[];
  contextScopeId: string;
  suggestions: string[];
  contextItems: ChatContextItem[];
  customTools: ToolDefinition[];
  reviewToolNames: string[];
  onCustomToolCall: (name: string, args: Record<string, unknown>, signal: AbortSignal, context: ToolCallContext) => Promise<unknown>;
  toolStateKey: string;
  canUndoChange: boolean;
  onUndoChange: () => void;
  changeSummary?: string;
  contextPrompt: string;
}

const now = () => Date.now();
const fresh = () => newThread(now(), Math.random);

function download(name: string, value: unknown) {
  const url = URL.createObjectURL(new Blob([JSON.stringify(value, null, 2)], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

interface Loaded {
  threads: ChatThread[];
  readOk: boolean;
  initialText: string | null;
}

function load(key: string): Loaded {
  let text: string | null = null;
  try {
    text = window.localStorage.getItem(key);
    return { threads: [fresh(), ...parseHistory(text)], readOk: true, initialText: text };
  } catch (failure) {
    console.error(failure instanceof Error ? failure.message : HISTORY_TEXTS.unreadable);
    return { threads: [fresh()], readOk: false, initialText: text };
  }
}

export default function ChatComponent(props: ChatProps) {
  const [loaded] = useState(() => load(props.storageKey));
  const [threads, setThreads] = useState(loaded.threads);
  const [activeId, setActiveId] = useState(loaded.threads[0]!.id);
  const [visited, setVisited] = useState<string[]>([loaded.threads[0]!.id]);
  const [writeError, setWriteError] = useState("");
  const [runningIds, setRunningIds] = useState<ReadonlySet<string>>(new Set());
  const [drawer, setDrawer] = useState(false);
  const [search, setSearch] = useState("");
  const [expanded, setExpanded] = useState(false);
  const [jsonOf, setJsonOf] = useState<ChatThread | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const runtimes = useRef(new Map<string, ChatRuntime>());
  const expandButton = useRef<HTMLButtonElement>(null);

  // Chats the storage bound pushed out leave the list at once.
  const dropped = useCallback((ids: string[]) => {
    for (const id of ids) {
      runtimes.current.get(id)?.stop();
      runtimes.current.delete(id);
    }
    setThreads((list) => list.filter((t) => !ids.includes(t.id)));
    setVisited((v) => v.filter((x) => !ids.includes(x)));
  }, []);
  const saver = useMemo(
    () =>
      new HistorySaver(
        props.storageKey,
        () => window.localStorage,
        { setTimeout: (run, ms) => window.setTimeout(run, ms), clearTimeout: (h) => window.clearTimeout(h as number) },
        setWriteError,
        loaded.readOk,
        loaded.initialText,
        { prefix: CHAT_KEY_PREFIX, limit: CHAT_STORAGE_LIMIT },
        dropped,
      ),
    [props.storageKey, loaded, dropped],
  );
  useEffect(() => saver.schedule(threads), [saver, threads]);
  useEffect(() => {
    const flush = () => saver.flush();
    const hidden = () => document.visibilityState === "hidden" && saver.flush();
    window.addEventListener("pagehide", flush);
    window.addEventListener("beforeunload", flush);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      window.removeEventListener("pagehide", flush);
      window.removeEventListener("beforeunload", flush);
      document.removeEventListener("visibilitychange", hidden);
      saver.flush();
    };
  }, [saver]);
  useEffect(() => {
    const all = runtimes.current;
    return () => all.forEach((r) => r.stop());
  }, []);

  const open = useCallback((id: string) => {
    setActiveId(id);
    setVisited((v) => (v.includes(id) ? v : [...v, id]));
  }, []);

  // A reopened or reconnected database starts from an empty chat.
  const scope = useRef(props.contextScopeId);
  useEffect(() => {
    if (scope.current === props.contextScopeId) return;
    scope.current = props.contextScopeId;
    const blank = threads.find(isBlankThread);
    if (blank) {
      if (blank.id !== activeId) open(blank.id);
    } else {
      const t = fresh();
      setThreads((list) => [t, ...list]);
      open(t.id);
    }
  }, [props.contextScopeId, threads, activeId, open]);

  const runtimeOf = (thread: ChatThread) => {
    let r = runtimes.current.get(thread.id);
    if (!r) {
      r = new ChatRuntime(thread.messages, { now, newId: () => `msg_${crypto.randomUUID()}` });
      runtimes.current.set(thread.id, r);
    }
    return r;
  };

  const onMessages = useCallback(
    (id: string, messages: ChatMessage[]) => setThreads((list) => withMessages(list, id, messages, now())),
    [],
  );
  const onDraft = useCallback((id: string, draft: string) => setThreads((list) => withDraft(list, id, draft)), []);
  const onRunning = useCallback(
    (id: string, running: boolean) =>
      setRunningIds((set) => {
        if (set.has(id) === running) return set;
        const next = new Set(set);
        if (running) next.add(id);
        else next.delete(id);
        return next;
      }),
    [],
  );

  const newChat = () => {
    const t = fresh();
    setThreads((list) => [t, ...list]);
    open(t.id);
    setDrawer(false);
  };
  const remove = (id: string) => {
    runtimes.current.get(id)?.stop();
    runtimes.current.delete(id);
    const rest = withoutThread(threads, id, fresh);
    setThreads(rest);
    setVisited((v) => v.filter((x) => x !== id));
    if (id === activeId || !rest.some((t) => t.id === activeId)) open(rest[0]!.id);
  };

  const active = threads.find((t) => t.id === activeId) ?? threads[0]!;
  useEffect(() => {
    if (active.id !== activeId) open(active.id);
  }, [active.id, activeId, open]);
  const collapse = () => {
    setExpanded(false);
    requestAnimationFrame(() => expandButton.current?.focus());
  };
  useEffect(() => {
    if (!expanded) return;
    const before = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) collapse();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      document.body.style.overflow = before;
      window.removeEventListener("keydown", onKey);
    };
  }, [expanded]);

  const storageError = loaded.readOk ? writeError : HISTORY_TEXTS.unreadableAlert;
  const shown = threads.filter((t) => t.title.toLowerCase().includes(search.toLowerCase()));

  const body = (
    <div
      className={`sql-desktop-chat${expanded ? " is-expanded" : ""}`}
      style={{ minHeight: props.minHeight }}
      {...(expanded ? { role: "dialog", "aria-modal": true, "aria-label": props.assistantName } : {})}
    >
      <div className="sql-desktop-chat-header">
        <Tooltip label="Show chats">
          <ActionIcon variant="subtle" color="gray" aria-label="Show chats" onClick={() => setDrawer(true)}>
            <IconHistory size={16} />
          </ActionIcon>
        </Tooltip>
        <div className="sql-desktop-chat-title">
          <Tooltip label={active.title}>
            <Text size="sm" fw={650} truncate="end">{active.title}</Text>
          </Tooltip>
          <Text size="xs" c="dimmed">{props.assistantName}</Text>
        </div>
        <Tooltip label="New chat">
          <ActionIcon variant="subtle" color="gray" aria-label="New chat" onClick={newChat}>
            <IconPlus size={16} />
          </ActionIcon>
        </Tooltip>
        <Menu position="bottom-end">
          <Menu.Target>
            <ActionIcon variant="subtle" color="gray" aria-label="Chat options">
              <IconDots size={16} />
            </ActionIcon>
          </Menu.Target>
          <Menu.Dropdown>
            <Menu.Item onClick={() => setRenaming({ id: active.id, name: active.title })}>Rename chat</Menu.Item>
            <Menu.Item onClick={() => setJsonOf(active)}>View JSON</Menu.Item>
            <Menu.Item onClick={() => download(`${active.id}.json`, active)}>Download this chat</Menu.Item>
            <Menu.Item onClick={() => download("chat-history.json", threads)}>Download all chats</Menu.Item>
            <Menu.Divider />
            <Menu.Item color="red" disabled={runningIds.has(active.id)} onClick={() => setDeleting(active.id)}>
              Delete chat
            </Menu.Item>
          </Menu.Dropdown>
        </Menu>
        <Tooltip label={expanded ? "Collapse chat" : "Expand chat"}>
          <ActionIcon
            ref={expandButton}
            variant="subtle"
            color="gray"
            aria-label={expanded ? "Collapse chat" : "Expand chat"}
            onClick={() => (expanded ? collapse() : setExpanded(true))}
          >
            {expanded ? <IconArrowsMinimize size={16} /> : <IconArrowsMaximize size={16} />}
          </ActionIcon>
        </Tooltip>
        <Tooltip label="Hide chat">
          <ActionIcon
            variant="subtle"
            color="gray"
            aria-label="Hide chat"
            onClick={() => {
              setExpanded(false);
              props.onClose();
            }}
          >
            <IconX size={16} />
          </ActionIcon>
        </Tooltip>
      </div>
      {storageError ? (
        <Alert color="orange" title="Storage unavailable" className="sql-desktop-chat-alert">
          {storageError}
        </Alert>
      ) : null}
      {visited
        .map((id) => threads.find((t) => t.id === id))
        .filter((t): t is ChatThread => t !== undefined)
        .map((t) => (
          <ChatThreadView
            key={t.id}
            props={props}
            threadId={t.id}
            runtime={runtimeOf(t)}
            initialDraft={t.draft ?? ""}
            hidden={t.id !== active.id}
            onMessages={onMessages}
            onDraft={onDraft}
            onRunning={onRunning}
          />
        ))}
    </div>
  );

  return (
    <>
      {expanded ? <FocusTrap active>{body}</FocusTrap> : body}
      <Drawer opened={drawer} onClose={() => setDrawer(false)} title="Chat history" size={320} position="left">
        <Group justify="space-between" mb="xs">
          <Text fw={600} size="sm">Your chats</Text>
          <Button size="compact-xs" leftSection={<IconPlus size={12} />} onClick={newChat}>New chat</Button>
        </Group>
        <TextInput aria-label="Search chats" placeholder="Search chats" value={search} onChange={(e) => setSearch(e.currentTarget.value)} mb="xs" />
        {shown.length === 0 ? <Text size="sm" c="dimmed">No chats match your search.</Text> : null}
        <div className="sql-desktop-chat-list">
          {shown.map((t) => (
            <div key={t.id} className={`sql-desktop-chat-list-item${t.id === active.id ? " is-active" : ""}`}>
              <button
                type="button"
                onClick={() => {
                  open(t.id);
                  setDrawer(false);
                }}
              >
                <Text size="sm" truncate="end">{t.title}</Text>
                <Text size="xs" c="dimmed">{runningIds.has(t.id) ? "Working..." : new Date(t.updatedAt).toLocaleDateString()}</Text>
              </button>
              <Menu position="bottom-end">
                <Menu.Target>
                  <ActionIcon size="sm" variant="subtle" color="gray" aria-label={`Options for ${t.title}`}>
                    <IconDots size={14} />
                  </ActionIcon>
                </Menu.Target>
                <Menu.Dropdown>
                  <Menu.Item onClick={() => setRenaming({ id: t.id, name: t.title })}>Rename</Menu.Item>
                  <Menu.Item onClick={() => download(`${t.id}.json`, t)}>Download</Menu.Item>
                  <Menu.Item color="red" disabled={runningIds.has(t.id)} onClick={() => setDeleting(t.id)}>Delete chat</Menu.Item>
                </Menu.Dropdown>
              </Menu>
            </div>
          ))}
        </div>
        <Text size="xs" c="dimmed" mt="sm">Saved only in this browser. Download a copy to keep a backup.</Text>
      </Drawer>
      <Modal opened={jsonOf !== null} onClose={() => setJsonOf(null)} title="Conversation JSON" size="lg" centered>
        <pre className="sql-desktop-chat-pre">{JSON.stringify(jsonOf, null, 2)}</pre>
      </Modal>
      <Modal opened={deleting !== null} onClose={() => setDeleting(null)} title="Delete this chat?" centered>
        <Text size="sm">This removes the conversation from this browser. Download a copy first if you want to keep it.</Text>
        <Group justify="flex-end" mt="md" gap="xs">
          <Button variant="default" onClick={() => setDeleting(null)}>Keep chat</Button>
          <Button
            color="red"
            onClick={() => {
              if (deleting) remove(deleting);
              setDeleting(null);
            }}
          >
            Delete chat
          </Button>
        </Group>
      </Modal>
      <Modal opened={renaming !== null} onClose={() => setRenaming(null)} title="Rename chat" centered>
        <TextInput
          label="Chat name"
          maxLength={CUSTOM_TITLE_LENGTH}
          value={renaming?.name ?? ""}
          onChange={(e) => {
            const name = e.currentTarget.value;
            setRenaming((r) => (r ? { ...r, name } : r));
          }}
        />
        <Group justify="flex-end" mt="md">
          <Button
            disabled={(renaming?.name ?? "").trim() === ""}
            onClick={() => {
              if (renaming) setThreads((list) => renamed(list, renaming.id, renaming.name));
              setRenaming(null);
            }}
          >
            Save name
          </Button>
        </Group>
      </Modal>
    </>
  );
}
