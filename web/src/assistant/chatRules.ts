// Rules of the chat view that decide what is sent and how results read.
import type { ChatMessage, ToolCallPart } from "./chatMessages";
import { textOf } from "./chatMessages";
import type { ChatContextItem, ToolCallContext } from "./sqlAssistant";

export type ChatMode = ToolCallContext["mode"];

export const MODE_LABELS: Record<ChatMode, string> = { chat: "Ask", "agent-review": "Agent + review", agent: "Agent" };
export const MODE_TITLES: Record<ChatMode, string> = {
  chat: "Ask provides answers without editing",
  "agent-review": "Agent proposes changes for you to approve",
  agent: "Agent applies validated changes directly. You can undo them.",
};

export const EXCLUSION_NOTE =
  "Some current page context was excluded by the user. Do not assume you can see it. Earlier conversation and earlier tool results are still available.";
const ACCURACY = " Describe results accurately: never claim that a pending, rejected, or failed change was applied.";

export type Inclusion = Readonly<Record<string, boolean>>;

export const isIncluded = (item: ChatContextItem, inclusion: Inclusion) =>
  inclusion[item.id] ?? item.defaultIncluded !== false;

export const includedIds = (items: ChatContextItem[], inclusion: Inclusion) =>
  items.filter((item) => isIncluded(item, inclusion)).map((item) => item.id);

// A tick replaces the map with the current items only, so withdrawn ids drop out.
export function toggled(items: ChatContextItem[], inclusion: Inclusion, id: string, on: boolean): Inclusion {
  return Object.fromEntries(items.map((item) => [item.id, item.id === id ? on : isIncluded(item, inclusion)]));
}

export function systemText(
  contextPrompt: string,
  items: ChatContextItem[],
  inclusion: Inclusion,
  mode: ChatMode,
  toolsSent: boolean,
): string {
  const parts = [contextPrompt];
  for (const item of items) if (isIncluded(item, inclusion)) parts.push(`${item.label}:\n${item.content}`);
  if (items.some((item) => !isIncluded(item, inclusion))) parts.push(EXCLUSION_NOTE);
  if (toolsSent && mode === "agent") {
    parts.push(`Agent mode is enabled: apply validated editor changes directly without asking for approval.${ACCURACY}`);
  } else if (toolsSent && mode === "agent-review") {
    parts.push(`Agent + review mode is enabled: editor changes require the user's approval.${ACCURACY}`);
  }
  return parts.filter((p) => p !== "").join("\n\n");
}

export const readableName = (name: string) => {
  const spaced = name.replace(/_/g, " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function toolStateWord(part: ToolCallPart, running: boolean): string {
  const result = part.result;
  if (result === undefined) return running ? "Working" : "Stopped";
  if (isObject(result) && result.discarded === true) return "Discarded";
  if (part.isError || (isObject(result) && (result.success === false || (result.error !== undefined && result.error !== null)))) {
    return "Failed";
  }
  return "Done";
}

export const shownValue = (value: unknown) => (typeof value === "string" ? value : JSON.stringify(value, null, 2));

export const DISCARDED = {
  success: false,
  discarded: true,
  message: "The user discarded the proposal. The editor was not changed. Do not re-propose it unless asked.",
} as const;

export const CHANGED_WHILE_WAITING = {
  success: false,
  message:
    "The editor or context changed while the proposal was awaiting approval. Nothing was applied. Validate against the current content before proposing a new change.",
} as const;

// ---- ratings ------------------------------------------------------------------------------------

export interface RatingTarget {
  message: ChatMessage;
  question: string;
  storageKey: string;
  threadId: string;
  path: string;
  pathWithQuery: string;
}

const modelOf = (m: ChatMessage) => m.metadata?.custom.model ?? m.metadata?.custom.requestedModel ?? "";

export function ratingEvent(t: RatingTarget, rating: "up" | "down") {
  return {
    eventName: "ai_answer_rating",
    title: "AI answer rating",
    params: {
      rating,
      surface: t.storageKey,
      path: t.path,
      model: modelOf(t.message),
      response_id: t.message.metadata?.custom.openaiResponseId ?? "",
      message_id: t.message.id,
    },
  };
}

export function ratingFeedback(t: RatingTarget, details: string) {
  const message = details.trim();
  return {
    type: "other",
    title: "AI answer: thumbs down",
    message: message !== "" ? message : "This AI answer was not helpful (no additional details provided).",
    context: {
      source: "ai_answer_rating",
      rating: "down",
      path: t.pathWithQuery,
      surface: t.storageKey,
      threadId: t.threadId,
      messageId: t.message.id,
      responseId: t.message.metadata?.custom.openaiResponseId ?? "",
      model: modelOf(t.message),
      question: t.question,
      answer: textOf(t.message, "\n"),
    },
  };
}

export function questionBefore(messages: ChatMessage[], id: string): string {
  const index = messages.findIndex((m) => m.id === id);
  for (let i = index - 1; i >= 0; i--) if (messages[i]!.role === "user") return textOf(messages[i]!, " ");
  return "";
}
