// The feedback form: type, message, optional e-mail and an optional marked-up screenshot.
import { useRef, useState, type ReactNode } from "react";
import { Alert, Button, CloseButton, Group, Select, Text, Textarea, TextInput, Tooltip } from "@mantine/core";
import { IconCamera } from "@tabler/icons-react";
import { toCanvas } from "html-to-image";
import { FEEDBACK_TYPES, feedbackBody, sendFeedback, type FeedbackType } from "./feedbackService";
import { NO_FEEDBACK_SERVICE, serviceSettings } from "../lib/serviceSettings";
import { ScreenshotEditor } from "./ScreenshotEditor";
import "./feedback.css";

export const CAPTURE_FAILED = "Couldn't capture the page screenshot. Please try again.";
export const SEND_FAILED = "Couldn't send that — please try again.";

export interface FeedbackFormProps {
  heading?: string;
  intro?: ReactNode;
  source: string;
  context: Record<string, unknown>;
  onDone: () => void;
  initialType?: FeedbackType;
  placeholder?: string;
}

function canvasBlob(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) =>
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("Could not prepare screenshot"))), "image/png"),
  );
}

export function FeedbackForm({ heading = "Send feedback", intro, source, context, onDone, initialType = "bug", placeholder = "What's on your mind?" }: FeedbackFormProps) {
  const [type, setType] = useState<string>(initialType);
  const [message, setMessage] = useState("");
  const [email, setEmail] = useState("");
  const [attached, setAttached] = useState(false);
  const [capturing, setCapturing] = useState(false);
  const [captureError, setCaptureError] = useState<string | null>(null);
  const [sendState, setSendState] = useState<"idle" | "sending" | "success" | "error">("idle");
  const form = useRef<HTMLFormElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const noService = !serviceSettings.apiBaseUrl;

  const clearCanvas = () => {
    const c = canvas.current;
    if (!c) return;
    c.getContext("2d")?.clearRect(0, 0, c.width, c.height);
    c.width = 0;
    c.height = 0;
  };
  const removeShot = () => {
    setAttached(false);
    clearCanvas();
  };

  const attach = async () => {
    setCaptureError(null);
    setCapturing(true);
    try {
      const own = form.current;
      const shot = await toCanvas(document.body, {
        filter: (node) =>
          !(node === own || (node instanceof Element && node.hasAttribute("data-feedback-ignore"))),
        fetchRequestInit: { mode: "cors", credentials: "omit" },
        pixelRatio: window.devicePixelRatio || 1,
      });
      const c = canvas.current;
      if (!c) throw new Error("no canvas");
      c.width = shot.width;
      c.height = shot.height;
      c.getContext("2d")?.drawImage(shot, 0, 0);
      setAttached(true);
    } catch (failure) {
      console.error("Page screenshot failed", failure);
      setAttached(false);
      setCaptureError(CAPTURE_FAILED);
    } finally {
      setCapturing(false);
    }
  };

  const send = async () => {
    if (message.trim() === "" || sendState === "sending" || noService) return;
    setSendState("sending");
    try {
      const screenshot = attached && canvas.current ? await canvasBlob(canvas.current) : undefined;
      const body = feedbackBody({
        type,
        message,
        email,
        context: { ...context, path: window.location.pathname, source },
      });
      await sendFeedback(body, { apiBaseUrl: serviceSettings.apiBaseUrl, ...(screenshot ? { screenshot } : {}) });
      setSendState("success");
      setMessage("");
      setCaptureError(null);
      removeShot();
    } catch (failure) {
      console.error("Feedback failed", failure);
      setSendState("error");
    }
  };

  if (sendState === "success") {
    return (
      <div className="sql-desktop-feedback">
        <Group justify="flex-end">
          <Tooltip label="Close">
            <CloseButton radius="xl" aria-label="Close" onClick={onDone} />
          </Tooltip>
        </Group>
        <Alert color="teal" title="Thanks for your feedback!">
          We read every message and really appreciate it.
        </Alert>
      </div>
    );
  }

  return (
    <form
      ref={form}
      className="sql-desktop-feedback"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <Group justify="space-between" wrap="nowrap">
        <Text fw={600} size="lg">{heading}</Text>
        <Tooltip label="Close">
          <CloseButton radius="xl" aria-label="Close" onClick={onDone} />
        </Tooltip>
      </Group>
      {intro}
      {noService ? (
        <Alert color="gray" variant="light" title="Feedback unavailable">
          {NO_FEEDBACK_SERVICE}
        </Alert>
      ) : null}
      <Select
        label="Type"
        data={FEEDBACK_TYPES.map((t) => ({ value: t.value, label: t.label }))}
        value={type}
        allowDeselect={false}
        onChange={(v) => v && setType(v)}
        comboboxProps={{ withinPortal: false }}
      />
      <Textarea label="Message" placeholder={placeholder} autosize minRows={3} maxRows={8} value={message} onChange={(e) => setMessage(e.currentTarget.value)} />
      <TextInput label="Email (optional)" type="email" placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.currentTarget.value)} />
      <ScreenshotEditor canvasRef={canvas} onRemove={removeShot} hidden={!attached} />
      {!attached ? (
        <Button size="xs" variant="default" leftSection={<IconCamera size={14} />} loading={capturing} onClick={() => void attach()} style={{ alignSelf: "flex-start" }}>
          Attach screenshot
        </Button>
      ) : null}
      {captureError ? <Text size="xs" c="red" role="alert">{captureError}</Text> : null}
      {sendState === "error" ? <Text size="xs" c="red">{SEND_FAILED}</Text> : null}
      <Group justify="flex-end">
        <Button type="submit" disabled={message.trim() === "" || sendState === "sending" || noService}>
          {sendState === "sending" ? "Sending..." : "Send"}
        </Button>
      </Group>
    </form>
  );
}
