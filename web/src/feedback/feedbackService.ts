// Requests to the maker's feedback service, shared by the feedback form and the answer ratings.
import { NO_FEEDBACK_SERVICE } from "../lib/serviceSettings";

export const FEEDBACK_TYPES = [
  { label: "Bug", value: "bug" },
  { label: "Suggestion", value: "suggestion" },
  { label: "Feature request", value: "feature_request" },
  { label: "Question", value: "support" },
  { label: "Other", value: "other" },
] as const;

export type FeedbackType = (typeof FEEDBACK_TYPES)[number]["value"];

export interface FeedbackBody {
  type: string;
  message: string;
  title?: string;
  user?: { email: string };
  context: Record<string, unknown>;
}

// Keys in the service's order; absent ones are not written.
export function feedbackBody(input: {
  type: string;
  message: string;
  title?: string;
  email?: string;
  context: Record<string, unknown>;
}): FeedbackBody {
  const ordered = { type: input.type, message: input.message.trim() } as FeedbackBody;
  if (input.title !== undefined) ordered.title = input.title;
  const email = (input.email ?? "").trim();
  if (email !== "") ordered.user = { email };
  ordered.context = input.context;
  return ordered;
}

export class FeedbackUnavailableError extends Error {
  constructor() {
    super(NO_FEEDBACK_SERVICE);
    this.name = "FeedbackUnavailableError";
  }
}

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

export const feedbackUrl = (apiBaseUrl: string) => `${apiBaseUrl.replace(/\/$/, "")}/corvelleworks/feedback`;

// Resolves with the service's JSON answer; a non-2xx status, a network failure or an answer
// that is not JSON rejects.
export async function sendFeedback(
  body: FeedbackBody,
  options: { apiBaseUrl: string; screenshot?: Blob; fetch?: FetchLike },
): Promise<unknown> {
  if (!options.apiBaseUrl) throw new FeedbackUnavailableError();
  const send = options.fetch ?? ((input, init) => fetch(input, init));
  let init: RequestInit;
  if (options.screenshot) {
    const form = new FormData();
    form.append("payload", JSON.stringify(body));
    form.append("files", options.screenshot, "screenshot.png");
    init = { method: "POST", body: form, credentials: "omit" };
  } else {
    init = {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "omit",
    };
  }
  const response = await send(feedbackUrl(options.apiBaseUrl), init);
  if (!response.ok) throw new Error(`Feedback service answered HTTP ${response.status}.`);
  return (await response.json()) as unknown;
}
