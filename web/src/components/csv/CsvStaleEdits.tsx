// The edits of a CSV that changed on disk: they cannot be saved, so they are shown to copy.
import { useState } from "react";
import { Button, Group, Text } from "@mantine/core";
import { copyText } from "../../lib/clipboard";
import { editsListText } from "../../lib/csvView";
import type { CsvEdit } from "../../lib/types";

export function CsvStaleEdits({ edits }: { edits: CsvEdit[] }) {
  const [copied, setCopied] = useState(false);
  const text = editsListText(edits);
  return (
    <div className="sql-desktop-csv-stale-edits">
      <pre aria-label="Unsaved cell edits">{text}</pre>
      <Group gap="xs">
        <Button
          size="compact-xs"
          variant="default"
          onClick={() => void copyText(text).then(() => setCopied(true), () => setCopied(false))}
        >
          Copy edits
        </Button>
        {copied ? <Text size="xs" role="status">Edits copied.</Text> : null}
      </Group>
    </div>
  );
}
