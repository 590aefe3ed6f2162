// Mark-up and crop of the captured page, drawn straight into the form's canvas.
import { useRef, useState, type PointerEvent, type RefObject } from "react";
import { ActionIcon, Button, Group, SegmentedControl, Text, Tooltip } from "@mantine/core";
import { IconCrop, IconPencil, IconX } from "@tabler/icons-react";
import { canvasPoint, cropRect, selectionBetween, type Point, type Rect } from "./screenshotGeometry";

const MARK = "#fa5252";

interface Props {
  canvasRef: RefObject<HTMLCanvasElement | null>;
  onRemove: () => void;
  hidden: boolean;
}

export function ScreenshotEditor({ canvasRef, onRemove, hidden }: Props) {
  const [mode, setMode] = useState<"pen" | "crop">("pen");
  const [selection, setSelection] = useState<Rect | null>(null);
  const drag = useRef<{ last: Point; anchor: Point } | null>(null);

  const point = (e: PointerEvent<HTMLCanvasElement>): Point => {
    const canvas = e.currentTarget;
    const box = canvas.getBoundingClientRect();
    return canvasPoint(e.clientX, e.clientY, box, canvas.width, canvas.height);
  };
  const down = (e: PointerEvent<HTMLCanvasElement>) => {
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const p = point(e);
    drag.current = { last: p, anchor: p };
    if (mode === "crop") setSelection({ x: p.x, y: p.y, width: 0, height: 0 });
  };
  const move = (e: PointerEvent<HTMLCanvasElement>) => {
    const state = drag.current;
    if (!state) return;
    const p = point(e);
    if (mode === "crop") {
      setSelection(selectionBetween(state.anchor, p));
      return;
    }
    const ctx = e.currentTarget.getContext("2d");
    if (ctx) {
      ctx.strokeStyle = MARK;
      ctx.lineWidth = 4;
      ctx.lineCap = "round";
      ctx.lineJoin = "round";
      ctx.beginPath();
      ctx.moveTo(state.last.x, state.last.y);
      ctx.lineTo(p.x, p.y);
      ctx.stroke();
    }
    state.last = p;
  };
  const up = () => {
    drag.current = null;
  };

  const applyCrop = () => {
    const canvas = canvasRef.current;
    if (!canvas || !selection) return;
    const r = cropRect(selection);
    const copy = document.createElement("canvas");
    copy.width = r.width;
    copy.height = r.height;
    copy.getContext("2d")?.drawImage(canvas, r.x, r.y, r.width, r.height, 0, 0, r.width, r.height);
    canvas.width = r.width;
    canvas.height = r.height;
    canvas.getContext("2d")?.drawImage(copy, 0, 0);
    setSelection(null);
    setMode("pen");
  };

  const canvas = canvasRef.current;
  const showCrop = mode === "crop" && selection !== null && selection.width > 1 && selection.height > 1;
  return (
    <div className="sql-desktop-feedback-shot" hidden={hidden}>
      <Group justify="space-between" gap="xs">
        <SegmentedControl
          size="xs"
          value={mode}
          onChange={(v) => {
            setMode(v as "pen" | "crop");
            setSelection(null);
          }}
          data={[
            { value: "pen", label: <Group gap={4} wrap="nowrap"><IconPencil size={14} />Draw</Group> },
            { value: "crop", label: <Group gap={4} wrap="nowrap"><IconCrop size={14} />Crop</Group> },
          ]}
        />
        <Tooltip label="Remove screenshot">
          <ActionIcon size="sm" variant="subtle" color="gray" aria-label="Remove screenshot" onClick={onRemove}>
            <IconX size={14} />
          </ActionIcon>
        </Tooltip>
      </Group>
      <Text size="xs" c="dimmed">{mode === "pen" ? "Drag to circle the issue" : "Drag to select the area to keep"}</Text>
      <div className="sql-desktop-feedback-canvas-box">
        <canvas
          ref={canvasRef}
          className="sql-desktop-feedback-canvas"
          aria-label="Screenshot"
          onPointerDown={down}
          onPointerMove={move}
          onPointerUp={up}
          onPointerLeave={up}
        />
        {selection && canvas && canvas.width > 0 && canvas.height > 0 ? (
          <div
            className="sql-desktop-feedback-selection"
            style={{
              left: `${(selection.x / canvas.width) * 100}%`,
              top: `${(selection.y / canvas.height) * 100}%`,
              width: `${(selection.width / canvas.width) * 100}%`,
              height: `${(selection.height / canvas.height) * 100}%`,
            }}
          />
        ) : null}
      </div>
      {showCrop ? (
        <Group gap="xs">
          <Button size="compact-xs" onClick={applyCrop}>Apply crop</Button>
          <Button size="compact-xs" variant="default" onClick={() => setSelection(null)}>Cancel</Button>
        </Group>
      ) : null}
    </div>
  );
}
