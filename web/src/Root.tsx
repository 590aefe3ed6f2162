// The whole page, as the build pre-renders it and as the browser renders it.
import { MantineProvider } from "@mantine/core";
import { App } from "./App";

export function Root() {
  return (
    <MantineProvider defaultColorScheme="auto">
      <App />
    </MantineProvider>
  );
}
