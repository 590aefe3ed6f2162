// Shapes of the assistant's messages, shared by the service client, the history and the view.

export interface TextPart {
  type: "text";
  text: string;
}

export interface ReasoningPart {
  type: "reasoning";
  text: string;
}

export interface ToolCallPart {
  type: "tool-call";
  toolCallId: string;
  toolName: string;
  args: Record<string, unknown>;
  argsText: string;
  result?: unknown;
  isError?: boolean;
}

export type MessagePart = TextPart | ReasoningPart | ToolCallPart;

export type IncompleteReason = "cancelled" | "length" | "content-filter" | "other" | "tool-calls" | "error";

export type MessageStatus =
  | { type: "running" }
  | { type: "complete"; reason: "stop" }
  | { type: "incomplete"; reason: IncompleteReason; error: string };

export interface SuggestionLink {
  label: string;
  href: string;
  title: string;
  toolSlug: string;
}

export interface CustomMetadata {
  activity?: string;
  actions?: SuggestionLink[];
  agentTrace?: unknown[];
  model?: string;
  requestedModel?: string;
  openaiResponseId?: string;
  usage?: unknown;
}

export type ChatRole = "user" | "assistant" | "system";

export interface ChatMessage {
  id: string;
  createdAt: string;
  role: ChatRole;
  content: MessagePart[];
  status?: MessageStatus;
  metadata?: { custom: CustomMetadata };
}

export interface MessageUpdate {
  content: MessagePart[];
  status: MessageStatus;
  metadata: { custom: CustomMetadata };
}

// The text a message contributes to the conversation sent to the service.
export function messageText(message: Pick<ChatMessage, "content">): string {
  return message.content
    .map((part) => {
      if (part.type === "tool-call") return `${part.toolName}: ${part.argsText}`;
      return part.text;
    })
    .filter((text) => text !== "")
    .join("\n\n")
    .trim();
}

export const textOf = (message: Pick<ChatMessage, "content">, separator = "\n"): string =>
  message.content
    .filter((part): part is TextPart => part.type === "text")
    .map((part) => part.text)
    .join(separator);
