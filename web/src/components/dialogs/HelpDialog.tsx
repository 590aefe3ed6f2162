import { Fragment, type ReactNode } from "react";
import { Accordion, Code, List, Modal, ScrollArea, Stack, Table, Text } from "@mantine/core";
import { helpSections, SHORTCUTS, type HelpBlock } from "../../lib/helpContent";
import { buildServices } from "../../lib/serviceSettings";
import { richParts } from "../../lib/richText";

function rich(text: string): ReactNode {
  return richParts(text).map((part, i) =>
    part.style === "bold" ? <strong key={i}>{part.text}</strong> : part.style === "mono" ? <Code key={i}>{part.text}</Code> : <Fragment key={i}>{part.text}</Fragment>,
  );
}

function Block({ block }: { block: HelpBlock }) {
  if (block.kind === "p") return <Text size="sm">{rich(block.text)}</Text>;
  if (block.kind === "steps") {
    return (
      <div>
        <Text size="sm" fw={600}>{block.title}</Text>
        <List type="ordered" size="sm">
          {block.items.map((item, i) => <List.Item key={i}>{rich(item)}</List.Item>)}
        </List>
      </div>
    );
  }
  return (
    <div>
      <Table>
        <Table.Thead>
          <Table.Tr>
            <Table.Th>Shortcut</Table.Th>
            <Table.Th>Action</Table.Th>
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {SHORTCUTS.map(([keys, action]) => (
            <Table.Tr key={keys}>
              <Table.Td><Code>{keys}</Code></Table.Td>
              <Table.Td>{action}</Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
    </div>
  );
}

export function HelpDialog({ opened, onClose }: { opened: boolean; onClose: () => void }) {
  return (
    <Modal opened={opened} onClose={onClose} title="Help: Corvelle Works SQL" size="lg" scrollAreaComponent={ScrollArea.Autosize}>
      <Text size="sm" c="dimmed" mb="md">
        SQLite/CSV files and PostgreSQL/MySQL connections. Local files work offline; remote databases need network access.
      </Text>
      <Accordion multiple defaultValue={["start"]}>
        {helpSections(buildServices()).map((section) => (
          <Accordion.Item key={section.value} value={section.value}>
            <Accordion.Control>{section.heading}</Accordion.Control>
            <Accordion.Panel>
              <Stack gap="sm">
                {section.blocks.map((block, i) => <Block key={i} block={block} />)}
              </Stack>
            </Accordion.Panel>
          </Accordion.Item>
        ))}
      </Accordion>
    </Modal>
  );
}
