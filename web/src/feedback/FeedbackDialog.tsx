// The "Send feedback" dialog; its whole content is the form.
import { Modal, Text } from "@mantine/core";
import { FeedbackForm } from "./FeedbackForm";

// The product identifier the feedback service files this application's messages under.
export const FEEDBACK_SOURCE = "corvelle-works-sql-desktop";

export function FeedbackDialog({ opened, onClose, appVersion }: { opened: boolean; onClose: () => void; appVersion: string }) {
  return (
    <Modal opened={opened} onClose={onClose} title="Send feedback" centered size="lg" data-feedback-ignore>
      <FeedbackForm
        heading=""
        intro={
          <Text size="sm" c="dimmed">
            No database contents are included automatically. Check screenshots and pasted SQL before sending.
          </Text>
        }
        source={FEEDBACK_SOURCE}
        context={{ app: "corvelle-works-sql", appVersion, platform: navigator.platform }}
        onDone={onClose}
      />
    </Modal>
  );
}
