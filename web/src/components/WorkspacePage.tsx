import { Badge, Button, Group, Title } from "@mantine/core";
import { IconDatabase, IconFolderOpen, IconPlug } from "@tabler/icons-react";

export function WorkspacePage() {
  return (
    <main className="sql-desktop" aria-label="Corvelle Works SQL workspace">
      <header className="sql-desktop-header">
        <IconDatabase size={21} aria-hidden />
        <Title order={1} size="h4" fw={650}>Corvelle Works SQL</Title>
        <Badge size="xs" variant="outline" color="gray">Development preview</Badge>
        <Group className="sql-desktop-header-actions">
          <Button variant="default" leftSection={<IconFolderOpen size={16} />} disabled>Open</Button>
          <Button variant="default" leftSection={<IconPlug size={16} />} disabled>Connect database</Button>
        </Group>
      </header>
      <div className="sql-desktop-body">
        <section className="sql-desktop-workbench">
          <div className="sql-desktop-welcome">
            <IconDatabase size={38} aria-hidden />
            <h2>Local files. Remote databases.</h2>
          </div>
        </section>
      </div>
      <footer className="sql-desktop-status"><span>Restoring workspace...</span></footer>
    </main>
  );
}
