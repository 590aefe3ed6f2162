import type { ReactNode } from "react";
import { Menu } from "@mantine/core";
import { IconDatabase, IconFileCode, IconFileSpreadsheet, IconPlug, IconPlus } from "@tabler/icons-react";
import type { WorkspaceStore } from "../store/workspace";

interface Props {
  workspace: WorkspaceStore;
  onConnectDatabase: () => void;
  children: ReactNode;
}

// The one Open menu, shared by the header's "Open" and the Explorer's plus button.
export function OpenMenu({ workspace, onConnectDatabase, children }: Props) {
  return (
    <Menu position="bottom-start">
      <Menu.Target>{children}</Menu.Target>
      <Menu.Dropdown>
        <Menu.Item leftSection={<IconDatabase size={15} />} onClick={() => void workspace.open(false, "sqlite")}>
          Open SQLite database...
        </Menu.Item>
        <Menu.Item leftSection={<IconFileSpreadsheet size={15} />} onClick={() => void workspace.open(false, "csv")}>
          Open CSV/TSV file...
        </Menu.Item>
        <Menu.Item leftSection={<IconFileCode size={15} />} onClick={() => void workspace.open(false, "sql")}>
          Open SQL file...
        </Menu.Item>
        <Menu.Item leftSection={<IconPlug size={15} />} onClick={onConnectDatabase}>
          Connect PostgreSQL / MySQL...
        </Menu.Item>
        <Menu.Divider />
        <Menu.Item leftSection={<IconPlus size={15} />} onClick={() => void workspace.open(true)}>
          Create SQLite database...
        </Menu.Item>
      </Menu.Dropdown>
    </Menu>
  );
}
