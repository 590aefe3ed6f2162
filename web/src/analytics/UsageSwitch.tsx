// The usage-data preference, shown in the page's settings menu inside the shell.
import { useState } from "react";
import { Switch } from "@mantine/core";
import { analyticsEnabled, failureText, setAnalyticsEnabled } from "./usage";

interface ErrorSink {
  setError: (text: string) => void;
}

export const USAGE_UNREADABLE = "Usage preference could not be read: ";

export function UsageSwitch({ workspace }: { workspace: ErrorSink }) {
  const [enabled, setEnabled] = useState(() => {
    try {
      return analyticsEnabled();
    } catch (failure) {
      queueMicrotask(() => workspace.setError(USAGE_UNREADABLE + failureText(failure)));
      return false;
    }
  });
  return (
    <Switch
      size="sm"
      m="xs"
      maw={320}
      label="Share product usage with Google Analytics"
      description="On by default; you can turn it off here. Google Analytics receives a pseudonymous identifier, network and device information, app version, feature usage, row counts and timing. Never SQL, schema, filenames, paths or row values."
      checked={enabled}
      onChange={(e) => {
        const on = e.currentTarget.checked;
        try {
          setAnalyticsEnabled(on);
          setEnabled(on);
        } catch (failure) {
          workspace.setError(failureText(failure));
        }
      }}
    />
  );
}
