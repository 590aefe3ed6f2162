// The usage-data preference, shown in the page's settings menu inside the shell.
import { useState } from "react";
import { Switch, Text } from "@mantine/core";
import { buildServices, NO_USAGE_DATA } from "../lib/serviceSettings";
import { analyticsEnabled, failureText, setAnalyticsEnabled } from "./usage";

interface ErrorSink {
  setError: (text: string) => void;
}

export const USAGE_UNREADABLE = "Usage preference could not be read: ";

// The switch only where the build names an analytics service; otherwise nothing is ever sent,
// and a switch would claim otherwise.
export function UsageSwitch({ workspace, analytics = buildServices().analytics }: { workspace: ErrorSink; analytics?: boolean }) {
  if (!analytics) {
    return (
      <Text size="xs" c="dimmed" m="xs" maw={320}>
        {NO_USAGE_DATA}
      </Text>
    );
  }
  return <UsageToggle workspace={workspace} />;
}

function UsageToggle({ workspace }: { workspace: ErrorSink }) {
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
