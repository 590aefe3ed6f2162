// The view of one chat: messages, review panel, change bar and composer.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useMediaQuery } from "@mantine/hooks";
import {
  ActionIcon,
  Alert,
  Button,
  Checkbox,
  Group,
  Menu,
  Modal,
  Popover,
  SegmentedControl,
  Text,
  Textarea,
  Tooltip,
} from "@mantine/core";
import {
  IconArrowDown,
  IconChevronLeft,
  IconChevronRight,
  IconCopy,
  IconDots,
  IconMarkdown,
  IconPencil,
  IconPlayerStopFilled,
  IconRefresh,
  IconSend,
  IconThumbDown,
  IconThumbUp,
} from "@tabler/icons-react";
import type { ChatMessage, ToolCallPart } from "./chatMessages";
import { textOf } from "./chatMessages";
import type { ChatRuntime, Responder } from "./chatRuntime";
import {
  CHANGED_WHILE_WAITING,
  DISCARDED,
  includedIds,
  isIncluded,
  MODE_LABELS,
  MODE_TITLES,
  questionBefore,
  ratingEvent,
  ratingFeedback,
  readableName,
  shownValue,
  systemText,
  toggled,
  toolStateWord,
  type ChatMode,
  type Inclusion,
} from "./chatRules";
import { runAgentTurn, runStreamingChat } from "./chatService";
import { MarkdownText } from "./MarkdownText";
import type { ChatProps } from "./ChatComponent";
import type { ToolCallContext } from "./sqlAssistant";
import { serviceSettings, NO_ASSISTANT_SERVICE } from "../lib/serviceSettings";
import { sendAnalyticsEvent } from "../analytics/usage";
import { feedbackBody, sendFeedback } from "../feedback/feedbackService";

interface Proposal {
  name: string;
  args: Record<string, unknown>;
  decide: (apply: boolean) => void;
}

interface ViewProps {
  props: ChatProps;
  threadId: string;
  runtime: ChatRuntime;
  initialDraft: string;
  hidden: boolean;
  onMessages: (threadId: string, messages: ChatMessage[]) => void;
  onDraft: (threadId: string, draft: string) => void;
  onRunning: (threadId: string, running: boolean) => void;
}

const ROLE_NAMES = { user: "You", assistant: "Assistant", system: "System" } as const;

export function ChatThreadView({ props, threadId, runtime, initialDraft, hidden, onMessages, onDraft, onRunning }: ViewProps) {
  const messages = useSyncExternalStore(runtime.subscribe, runtime.getMessages, runtime.getMessages);
  const running = messages.some((m) => m.status?.type === "running");
  const [mode, setMode] = useState<ChatMode>(props.chatModes.includes("agent-review") ? "agent-review" : (props.chatModes[0] ?? "chat"));
  const [inclusion, setInclusion] = useState<Inclusion>({});
  const [draft, setDraft] = useState(initialDraft);
  const [proposal, setProposal] = useState<Proposal | null>(null);
  const [contextOpen, setContextOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [atEnd, setAtEnd] = useState(true);
  const propsRef = useRef(props);
  propsRef.current = props;
  const composer = useRef<HTMLTextAreaElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const noService = !serviceSettings.apiBaseUrl;

  useEffect(() => onMessages(threadId, messages), [messages, threadId, onMessages]);
  useEffect(() => onRunning(threadId, running), [running, threadId, onRunning]);
  // Leaving the view discards a waiting proposal.
  const proposalRef = useRef<Proposal | null>(null);
  proposalRef.current = proposal;
  useEffect(() => () => proposalRef.current?.decide(false), []);

  useEffect(() => {
    const el = list.current;
    if (el && atEnd) el.scrollTop = el.scrollHeight;
  }, [messages, atEnd]);

  const changeDraft = (text: string) => {
    setDraft(text);
    onDraft(threadId, text);
  };

  const toolCall = useCallback(
    (name: string, args: Record<string, unknown>, signal: AbortSignal, context: ToolCallContext): Promise<unknown> => {
      const host = propsRef.current;
      if (context.mode !== "agent-review" || !host.reviewToolNames.includes(name)) {
        return host.onCustomToolCall(name, args, signal, context);
      }
      const snapshot = JSON.stringify([host.contextPrompt, host.contextItems]);
      return new Promise<unknown>((resolve, reject) => {
        const onAbort = () => {
          setProposal(null);
          reject(signal.reason ?? new DOMException("Request stopped.", "AbortError"));
        };
        signal.addEventListener("abort", onAbort, { once: true });
        setProposal({
          name,
          args,
          decide: (apply) => {
            signal.removeEventListener("abort", onAbort);
            setProposal(null);
            if (!apply) return resolve(DISCARDED);
            const now = propsRef.current;
            if (JSON.stringify([now.contextPrompt, now.contextItems]) !== snapshot) return resolve(CHANGED_WHILE_WAITING);
            now.onCustomToolCall(name, args, signal, context).then(resolve, reject);
          },
        });
      });
    },
    [],
  );

  const responder = (): Responder => {
    const host = propsRef.current;
    const toolsSent = mode !== "chat" && host.customTools.length > 0;
    const system = systemText(host.contextPrompt, host.contextItems, inclusion, mode, toolsSent);
    const context: ToolCallContext = {
      mode,
      includedContextIds: includedIds(host.contextItems, inclusion),
      toolStateKey: host.toolStateKey,
    };
    const apiBaseUrl = serviceSettings.apiBaseUrl;
    return (history, signal) =>
      mode === "chat"
        ? runStreamingChat(history, { signal, system, apiBaseUrl })
        : runAgentTurn(history, {
            signal,
            system,
            apiBaseUrl,
            customTools: toolsSent ? host.customTools : [],
            onToolCall: (name, args, s) => toolCall(name, args, s, context),
          });
  };
  const report = () => {
    const runMode = mode;
    return (r: { phase: "start" | "end"; outcome?: string; durationMs?: number }) =>
      propsRef.current.onRun(r.phase === "start" ? { phase: "start", mode: runMode } : { ...r, mode: runMode });
  };

  const send = () => {
    const text = draft;
    if (text.trim() === "" || running || noService) return;
    changeDraft("");
    setAtEnd(true);
    void runtime.send(text, responder(), report());
  };
  const retry = (id: string) => {
    if (noService) return;
    void runtime.retry(id, responder(), report());
  };
  const resend = (id: string, text: string) => {
    if (noService) return;
    void runtime.edit(id, text, responder(), report());
  };

  const items = props.contextItems;
  const included = items.filter((item) => isIncluded(item, inclusion));
  const contextLabel = included.length > 0 ? included.map((i) => i.label).join(", ") : "No page content included";

  const putSuggestion = (text: string) => {
    changeDraft(text);
    requestAnimationFrame(() => {
      const box = composer.current;
      if (!box) return;
      box.focus();
      box.setSelectionRange(text.length, text.length);
    });
  };

  return (
    <div className="sql-desktop-chat-view" hidden={hidden}>
      {noService ? (
        <Alert color="gray" variant="light" className="sql-desktop-chat-alert" title="Assistant unavailable">
          {NO_ASSISTANT_SERVICE}
        </Alert>
      ) : null}
      <div
        className="sql-desktop-chat-messages"
        ref={list}
        onScroll={(e) => {
          const el = e.currentTarget;
          setAtEnd(el.scrollHeight - el.scrollTop - el.clientHeight < 24);
        }}
      >
        {messages.length === 0 ? (
          <div className="sql-desktop-chat-empty">
            <Text fw={650}>{props.assistantName}</Text>
            <Text size="sm" c="dimmed">
              Ask about your work, review suggested edits, or use Agent to apply changes directly.
            </Text>
            {props.suggestions.slice(0, 3).map((s) => (
              <Button
                key={s}
                size="compact-sm"
                variant="default"
                title="Adds this prompt to the message box so you can edit it before sending"
                onClick={() => putSuggestion(s)}
              >
                {s} →
              </Button>
            ))}
          </div>
        ) : (
          messages.map((m) => (
            <MessageView
              key={m.id}
              message={m}
              messages={messages}
              runtime={runtime}
              busy={running}
              props={props}
              threadId={threadId}
              onRetry={retry}
              onResend={resend}
            />
          ))
        )}
      </div>
      {!atEnd ? (
        <Button
          size="compact-xs"
          variant="light"
          className="sql-desktop-chat-latest"
          leftSection={<IconArrowDown size={14} />}
          onClick={() => {
            setAtEnd(true);
            const el = list.current;
            if (el) el.scrollTop = el.scrollHeight;
          }}
        >
          Latest message
        </Button>
      ) : null}
      {proposal ? (
        <section className="sql-desktop-chat-review" aria-label="Review proposed changes">
          <Text fw={650} size="sm">Review proposed changes</Text>
          <Text size="xs">{readableName(proposal.name)}. Your editor has not changed yet.</Text>
          <details>
            <summary>View proposed content</summary>
            {Object.entries(proposal.args).map(([k, v]) => (
              <div key={k}>
                <Text size="xs" fw={600}>{readableName(k)}</Text>
                <pre className="sql-desktop-chat-pre">{shownValue(v)}</pre>
              </div>
            ))}
          </details>
          <Group gap="xs">
            <Button size="compact-sm" onClick={() => proposal.decide(true)}>Apply change</Button>
            <Button size="compact-sm" variant="default" onClick={() => proposal.decide(false)}>Discard</Button>
          </Group>
        </section>
      ) : null}
      {props.changeSummary ? (
        <div className="sql-desktop-chat-change">
          <Text size="xs" role="status">{props.changeSummary}</Text>
          <Button
            size="compact-xs"
            variant="default"
            disabled={!props.canUndoChange || running}
            title={props.canUndoChange ? "Undo the last applied change" : "Undo is unavailable after further editor changes"}
            onClick={props.onUndoChange}
          >
            Undo
          </Button>
        </div>
      ) : null}
      <div className="sql-desktop-chat-composer">
        <Button
          size="compact-xs"
          variant="subtle"
          title="Inspect and choose page context"
          className="sql-desktop-chat-context-button"
          onClick={() => setContextOpen(true)}
        >
          Context: {contextLabel}
        </Button>
        <Textarea
          ref={composer}
          aria-label="Message"
          placeholder={props.composerPlaceholder}
          title="Enter sends a message. Shift+Enter adds a new line."
          autosize
          minRows={2}
          maxRows={8}
          value={draft}
          onChange={(e) => changeDraft(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        <Group justify="space-between" gap="xs">
          <Popover opened={settingsOpen} onChange={setSettingsOpen} position="top-start" closeOnEscape>
            <Popover.Target>
              <Button
                size="compact-xs"
                variant="default"
                aria-label={MODE_LABELS[mode]}
                title={MODE_LABELS[mode]}
                onClick={() => setSettingsOpen((o) => !o)}
              >
                {MODE_LABELS[mode]}
              </Button>
            </Popover.Target>
            <Popover.Dropdown aria-label="Response settings">
              <Text size="xs" fw={600} mb={4}>Chat Mode</Text>
              <SegmentedControl
                size="xs"
                disabled={running}
                title={MODE_TITLES[mode]}
                value={mode}
                onChange={(v) => setMode(v as ChatMode)}
                data={props.chatModes.map((m) => ({ value: m, label: MODE_LABELS[m] }))}
              />
            </Popover.Dropdown>
          </Popover>
          {running ? (
            <Tooltip label="Stop response">
              <ActionIcon aria-label="Stop response" color="red" variant="light" onClick={() => runtime.stop()}>
                <IconPlayerStopFilled size={16} />
              </ActionIcon>
            </Tooltip>
          ) : (
            <Tooltip label="Send message">
              <ActionIcon aria-label="Send message" disabled={draft.trim() === "" || noService} onClick={send}>
                <IconSend size={16} />
              </ActionIcon>
            </Tooltip>
          )}
        </Group>
        <Text size="xs" c="dimmed">
          {noService
            ? "This build has no AI service, so nothing is sent. History stays on this device."
            : `Messages${items.length > 0 ? " and included context" : ""} are sent to the AI service. History stays on this device.`}
        </Text>
      </div>
      <Modal opened={contextOpen} onClose={() => setContextOpen(false)} title="Included page context" centered>
        <Text size="sm" mb="sm">
          Choose what to send with your next message. Previously sent content remains in this conversation. Start a new chat for a fresh history.
        </Text>
        {items.map((item) => (
          <div key={item.id} className="sql-desktop-chat-context-item">
            <Checkbox
              label={item.label}
              description={item.description}
              checked={isIncluded(item, inclusion)}
              disabled={running}
              onChange={(e) => setInclusion(toggled(items, inclusion, item.id, e.currentTarget.checked))}
            />
            <details>
              <summary>Inspect {item.label.toLowerCase()}</summary>
              <pre className="sql-desktop-chat-pre">{item.content}</pre>
            </details>
          </div>
        ))}
        {running ? <Text size="xs" c="dimmed">Context can be changed after the current response finishes.</Text> : null}
        <Text size="xs" c="dimmed">
          In Agent mode, tools may return additional validation or execution results. Use Ask for answers without running tools.
        </Text>
      </Modal>
    </div>
  );
}

interface MessageProps {
  message: ChatMessage;
  messages: ChatMessage[];
  runtime: ChatRuntime;
  busy: boolean;
  props: ChatProps;
  threadId: string;
  onRetry: (id: string) => void;
  onResend: (id: string, text: string) => void;
}

interface MessageAction {
  label: string;
  icon: ReactNode;
  disabled?: boolean;
  run: () => void;
}

// Shown on hover or focus; a touch screen has no hover, so there they sit in a menu.
function MessageActions({ touch, actions }: { touch: boolean; actions: MessageAction[] }) {
  if (touch) {
    return (
      <Menu position="bottom-end" withinPortal>
        <Menu.Target>
          <ActionIcon size="sm" variant="subtle" color="gray" aria-label="Message actions" title="Message actions">
            <IconDots size={14} />
          </ActionIcon>
        </Menu.Target>
        <Menu.Dropdown>
          {actions.map((a, i) => (
            <Menu.Item key={i} leftSection={a.icon} disabled={a.disabled} onClick={a.run}>
              {a.label}
            </Menu.Item>
          ))}
        </Menu.Dropdown>
      </Menu>
    );
  }
  return (
    <div className="sql-desktop-chat-message-actions">
      {actions.map((a, i) => (
        <ActionIcon key={i} size="sm" variant="subtle" color="gray" aria-label={a.label} title={a.label} disabled={a.disabled} onClick={a.run}>
          {a.icon}
        </ActionIcon>
      ))}
    </div>
  );
}

function MessageView({ message, messages, runtime, busy, props, threadId, onRetry, onResend }: MessageProps) {
  const [raw, setRaw] = useState(false);
  const touch = useMediaQuery("(hover: none)", false, { getInitialValueInEffect: false });
  const [editing, setEditing] = useState<string | null>(null);
  const running = message.status?.type === "running";
  const custom = message.metadata?.custom;
  const text = textOf(message, "\n\n");
  const activity = message.content.filter((p) => p.type !== "text");
  const branch = runtime.branchOf(message.id);
  const status = message.status;
  const actions = (custom?.actions ?? []).filter((a) => !props.hiddenActionToolSlugs.includes(a.toolSlug));

  return (
    <article className={`sql-desktop-chat-message is-${message.role}`} tabIndex={-1}>
      <div className="sql-desktop-chat-message-head">
        <Text size="xs" fw={650}>{ROLE_NAMES[message.role]}</Text>
        <MessageActions
          touch={touch}
          actions={[
            { label: raw ? "Show rendered markdown" : "Show raw markdown", icon: <IconMarkdown size={14} />, run: () => setRaw(!raw) },
            ...(message.role === "assistant"
              ? [
                  { label: "Copy message", icon: <IconCopy size={14} />, run: () => void navigator.clipboard?.writeText(text).catch(() => undefined) },
                  { label: "Retry response", icon: <IconRefresh size={14} />, disabled: busy, run: () => onRetry(message.id) },
                ]
              : []),
            ...(message.role === "user"
              ? [{ label: "Edit message", icon: <IconPencil size={14} />, disabled: busy, run: () => setEditing(textOf(message, " ")) }]
              : []),
          ]}
        />
      </div>
      {editing !== null ? (
        <div>
          <Textarea aria-label="Edit your message" autosize minRows={2} value={editing} onChange={(e) => setEditing(e.currentTarget.value)} />
          <Group gap="xs" mt={4}>
            <Button size="compact-xs" variant="default" onClick={() => setEditing(null)}>Cancel</Button>
            <Button
              size="compact-xs"
              disabled={editing.trim() === ""}
              onClick={() => {
                onResend(message.id, editing);
                setEditing(null);
              }}
            >
              Save and resend
            </Button>
          </Group>
        </div>
      ) : (
        <>
          {activity.length > 0 ? (
            <details className="sql-desktop-chat-activity" open={running || undefined}>
              <summary>Activity and tool results</summary>
              {activity.map((part, i) =>
                part.type === "reasoning" ? (
                  <Text key={i} size="xs" c="dimmed" className="sql-desktop-chat-reasoning">{part.text}</Text>
                ) : part.type === "tool-call" ? (
                  <ToolCallRow key={i} part={part} running={running} />
                ) : null,
              )}
            </details>
          ) : null}
          {text !== "" ? (raw ? <pre className="sql-desktop-chat-pre">{text}</pre> : <MarkdownText text={text} />) : null}
        </>
      )}
      {running ? (
        <Text size="xs" c="dimmed" role="status">
          {custom?.activity || (message.content.length > 0 ? "Working..." : "Thinking...")}
        </Text>
      ) : null}
      {status?.type === "incomplete" ? (
        <Alert color={status.reason === "cancelled" ? "gray" : "orange"} variant="light" className="sql-desktop-chat-incomplete" title={status.reason === "cancelled" ? "Response stopped" : "Response interrupted"}>
          <Text size="xs">
            {status.reason === "cancelled"
              ? "Any completed actions are shown above. You can retry or send a follow-up."
              : status.error || "The response did not finish. Check your connection and retry."}
          </Text>
          <Button size="compact-xs" variant="default" mt={4} disabled={busy} onClick={() => onRetry(message.id)}>
            Retry response
          </Button>
        </Alert>
      ) : null}
      {actions.length > 0 ? (
        <Group gap={4}>
          {actions.map((a) => (
            <Button key={a.href} component="a" href={a.href} target="_blank" rel="noopener noreferrer" title={a.title} size="compact-xs" variant="light">
              {a.label}
            </Button>
          ))}
        </Group>
      ) : null}
      {message.role === "assistant" && status?.type === "complete" && text !== "" ? (
        <Rating message={message} messages={messages} props={props} threadId={threadId} />
      ) : null}
      {branch.count > 1 ? (
        <Group gap={2} className="sql-desktop-chat-branch">
          <ActionIcon size="xs" variant="subtle" aria-label="Previous version" disabled={busy || branch.index === 0} onClick={() => runtime.switchBranch(message.id, -1)}>
            <IconChevronLeft size={12} />
          </ActionIcon>
          <Text size="xs">{branch.index + 1} / {branch.count}</Text>
          <ActionIcon size="xs" variant="subtle" aria-label="Next version" disabled={busy || branch.index === branch.count - 1} onClick={() => runtime.switchBranch(message.id, 1)}>
            <IconChevronRight size={12} />
          </ActionIcon>
        </Group>
      ) : null}
    </article>
  );
}

function ToolCallRow({ part, running }: { part: ToolCallPart; running: boolean }) {
  return (
    <details className="sql-desktop-chat-tool">
      <summary>
        <span>{readableName(part.toolName)}</span> <span className="sql-desktop-chat-tool-state">{toolStateWord(part, running)}</span>
      </summary>
      <pre className="sql-desktop-chat-pre">{part.argsText}</pre>
      {part.result !== undefined ? <pre className="sql-desktop-chat-pre">{shownValue(part.result)}</pre> : null}
    </details>
  );
}

function Rating({ message, messages, props, threadId }: { message: ChatMessage; messages: ChatMessage[]; props: ChatProps; threadId: string }) {
  const [choice, setChoice] = useState<"up" | "down" | null>(null);
  const [dialog, setDialog] = useState(false);
  const [details, setDetails] = useState("");
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [failed, setFailed] = useState(false);
  const target = () => ({
    message,
    question: questionBefore(messages, message.id),
    storageKey: props.storageKey,
    threadId,
    path: window.location.pathname,
    pathWithQuery: window.location.pathname + window.location.search,
  });
  const rate = (rating: "up" | "down") => {
    if (choice === null) {
      sendAnalyticsEvent(ratingEvent(target(), rating));
      setChoice(rating);
    }
    if (rating === "down" && !sent) setDialog(true);
  };
  const submit = async () => {
    if (sending) return;
    setSending(true);
    setFailed(false);
    try {
      const reply = await sendFeedback(feedbackBody(ratingFeedback(target(), details)), { apiBaseUrl: serviceSettings.apiBaseUrl });
      if (typeof reply !== "object" || reply === null || (reply as { received?: unknown }).received !== true) {
        throw new Error("Feedback was not received.");
      }
      setSent(true);
      setDialog(false);
    } catch {
      setFailed(true);
    } finally {
      setSending(false);
    }
  };
  return (
    <div className="sql-desktop-chat-rating">
      <Tooltip label="Helpful">
        <ActionIcon size="sm" variant={choice === "up" ? "light" : "subtle"} color="gray" aria-label="Helpful answer" disabled={choice !== null} onClick={() => rate("up")}>
          <IconThumbUp size={14} />
        </ActionIcon>
      </Tooltip>
      <Tooltip label="Not helpful">
        <ActionIcon size="sm" variant={choice === "down" ? "light" : "subtle"} color="gray" aria-label="Unhelpful answer" disabled={choice === "up" || sent} onClick={() => rate("down")}>
          <IconThumbDown size={14} />
        </ActionIcon>
      </Tooltip>
      {choice !== null ? <Text size="xs" c="dimmed" role="status">{sent ? "Feedback sent. Thank you!" : "Thanks for rating this answer."}</Text> : null}
      <Modal
        opened={dialog}
        onClose={() => !sending && setDialog(false)}
        closeOnClickOutside={!sending}
        closeOnEscape={!sending}
        withCloseButton={!sending}
        title="What could we improve?"
        centered
      >
        <Textarea
          label="More information (optional)"
          placeholder="What went wrong, or what did you expect?"
          autosize
          minRows={3}
          maxRows={6}
          maxLength={5000}
          value={details}
          onChange={(e) => setDetails(e.currentTarget.value)}
        />
        <Text size="xs" c="dimmed" mt="xs">
          Your question and this answer will be included in the feedback. Additional details are optional.
        </Text>
        {failed ? <Text size="xs" c="red" role="alert">Couldn't send feedback. Please try again.</Text> : null}
        <Group justify="flex-end" mt="sm" gap="xs">
          <Button variant="default" size="xs" disabled={sending} onClick={() => setDialog(false)}>Cancel</Button>
          <Button size="xs" loading={sending} onClick={() => void submit()}>Send feedback</Button>
        </Group>
      </Modal>
    </div>
  );
}
