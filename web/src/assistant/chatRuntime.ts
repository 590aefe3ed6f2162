// One chat's conversation: a tree of messages (edits and retries make branches), the visible
// branch, and the one response that may be running. Framework-free; the view subscribes.
import type { ChatMessage, MessageUpdate } from "./chatMessages";

export type Responder = (history: ChatMessage[], signal: AbortSignal) => AsyncIterable<MessageUpdate>;

export interface RunReport {
  phase: "start" | "end";
  outcome?: "success" | "cancelled" | "error";
  durationMs?: number;
}

interface Node {
  message: ChatMessage;
  parent: string;
}

const ROOT = "";

export interface RuntimeDeps {
  now: () => number;
  newId: () => string;
}

export interface BranchInfo {
  index: number;
  count: number;
}

export class ChatRuntime {
  private nodes = new Map<string, Node>();
  private children = new Map<string, string[]>();
  private selected = new Map<string, number>();
  private running: { id: string; controller: AbortController } | null = null;
  private listeners = new Set<() => void>();
  private visible: ChatMessage[] = [];

  constructor(
    initial: ChatMessage[],
    private readonly deps: RuntimeDeps,
  ) {
    let parent = ROOT;
    for (const message of initial) {
      this.insert(message, parent);
      parent = message.id;
    }
    this.refresh();
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getMessages = (): ChatMessage[] => this.visible;

  get isRunning(): boolean {
    return this.running !== null;
  }

  private insert(message: ChatMessage, parent: string): void {
    this.nodes.set(message.id, { message, parent });
    const list = this.children.get(parent) ?? [];
    list.push(message.id);
    this.children.set(parent, list);
    this.selected.set(parent, list.length - 1);
  }

  private refresh(): void {
    const path: ChatMessage[] = [];
    let parent = ROOT;
    for (;;) {
      const list = this.children.get(parent);
      if (!list || list.length === 0) break;
      const id = list[this.selected.get(parent) ?? list.length - 1] ?? list[list.length - 1]!;
      const node = this.nodes.get(id)!;
      path.push(node.message);
      parent = id;
    }
    this.visible = path;
    for (const listener of [...this.listeners]) listener();
  }

  private pathTo(id: string): ChatMessage[] {
    const path: ChatMessage[] = [];
    let current: string = id;
    while (current !== ROOT) {
      const node = this.nodes.get(current);
      if (!node) break;
      path.unshift(node.message);
      current = node.parent;
    }
    return path;
  }

  branchOf(id: string): BranchInfo {
    const node = this.nodes.get(id);
    const list = node ? (this.children.get(node.parent) ?? []) : [];
    return { index: Math.max(0, list.indexOf(id)), count: list.length };
  }

  switchBranch(id: string, step: -1 | 1): void {
    const node = this.nodes.get(id);
    if (!node || this.running) return;
    const list = this.children.get(node.parent) ?? [];
    const next = list.indexOf(id) + step;
    if (next < 0 || next >= list.length) return;
    this.selected.set(node.parent, next);
    this.refresh();
  }

  private userMessage(text: string): ChatMessage {
    return {
      id: this.deps.newId(),
      createdAt: new Date(this.deps.now()).toISOString(),
      role: "user",
      content: [{ type: "text", text }],
    };
  }

  send(text: string, respond: Responder, report: (r: RunReport) => void): Promise<void> {
    const last = this.visible[this.visible.length - 1];
    const message = this.userMessage(text);
    this.insert(message, last?.id ?? ROOT);
    return this.respond(message.id, respond, report);
  }

  edit(userId: string, text: string, respond: Responder, report: (r: RunReport) => void): Promise<void> {
    const node = this.nodes.get(userId);
    if (!node || node.message.role !== "user") return Promise.resolve();
    const message = this.userMessage(text);
    this.insert(message, node.parent);
    return this.respond(message.id, respond, report);
  }

  retry(assistantId: string, respond: Responder, report: (r: RunReport) => void): Promise<void> {
    const node = this.nodes.get(assistantId);
    if (!node) return Promise.resolve();
    return this.respond(node.parent, respond, report);
  }

  stop(): void {
    this.running?.controller.abort(new DOMException("Request stopped.", "AbortError"));
  }

  private async respond(parent: string, respond: Responder, report: (r: RunReport) => void): Promise<void> {
    this.stop();
    const history = this.pathTo(parent);
    const id = this.deps.newId();
    const controller = new AbortController();
    const started = this.deps.now();
    this.insert(
      { id, createdAt: new Date(started).toISOString(), role: "assistant", content: [], status: { type: "running" } },
      parent,
    );
    this.running = { id, controller };
    this.refresh();
    report({ phase: "start" });
    let last: MessageUpdate | undefined;
    try {
      for await (const update of respond(history, controller.signal)) {
        last = update;
        this.replace(id, update);
      }
    } catch (failure) {
      last = {
        content: this.nodes.get(id)?.message.content ?? [],
        status: {
          type: "incomplete",
          reason: controller.signal.aborted ? "cancelled" : "error",
          error: controller.signal.aborted ? "Request stopped." : failure instanceof Error ? failure.message : String(failure),
        },
        metadata: { custom: { ...(this.nodes.get(id)?.message.metadata?.custom ?? {}), activity: "" } },
      };
      this.replace(id, last);
    }
    if (!last || last.status.type === "running") {
      last = {
        content: last?.content ?? [],
        status: { type: "incomplete", reason: "error", error: "The response did not finish. Check your connection and retry." },
        metadata: { custom: { ...(last?.metadata.custom ?? {}), activity: "" } },
      };
      this.replace(id, last);
    }
    if (this.running?.id === id) this.running = null;
    this.refresh();
    const status = last.status;
    report({
      phase: "end",
      outcome: status.type === "complete" ? "success" : status.type === "incomplete" && status.reason === "cancelled" ? "cancelled" : "error",
      durationMs: Math.max(0, this.deps.now() - started),
    });
  }

  private replace(id: string, update: MessageUpdate): void {
    const node = this.nodes.get(id);
    if (!node) return;
    const message: ChatMessage = { ...node.message, content: update.content, status: update.status };
    const custom = update.metadata.custom;
    if (Object.keys(custom).length > 0) message.metadata = { custom };
    node.message = message;
    this.refresh();
  }
}
