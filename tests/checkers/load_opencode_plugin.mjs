// Loads a generated opencode plugin the way opencode does (an ES module whose exported function is
// called with the plugin context) under Node, with a stand-in for Bun's process spawning, fires a
// few events at its hooks and prints the processes it started as JSON.
//   node load_opencode_plugin.mjs <plugin file>
import { readFile } from "node:fs/promises";

const calls = [];
let failSpawn = false;
globalThis.Bun = {
  spawn(command, options) {
    if (failSpawn) throw new Error("executable missing");
    calls.push({ command, options });
    return { pid: 0 };
  },
};

const source = await readFile(process.argv[2], "utf8");
const plugin = await import("data:text/javascript;base64," + Buffer.from(source).toString("base64"));
const context = { project: {}, client: {}, $: () => {}, directory: "/w", worktree: "/w" };
const hooks = await plugin.TallyGlowZidez(context);

await hooks.event({ event: { type: "session.created", properties: {} } });
await hooks.event({ event: { type: "message.updated", properties: {} } });
await hooks.event({ event: { type: "permission.asked", properties: {} } });
await hooks.event({ type: "session.idle" });
await hooks.event({ event: { type: "toString" } });
await hooks["tool.execute.before"]({ tool: "bash", sessionID: "s", callID: "c" }, { args: {} });
await hooks["tool.execute.after"]({ tool: "bash", sessionID: "s", callID: "c", args: {} },
                                  { title: "", output: "", metadata: {} });
await hooks.event({ event: { type: "session.error", properties: {} } });
// A light that cannot be started must not disturb opencode.
failSpawn = true;
await hooks.event({ event: { type: "session.idle", properties: {} } });
await hooks["tool.execute.before"]({ tool: "bash", sessionID: "s", callID: "c" }, { args: {} });

process.stdout.write(JSON.stringify({ exports: Object.keys(plugin), calls }));
