// Loaded with `node --import` before dependency-cruiser: its swc parser reads every file as plain
// TypeScript, so a .tsx file's markup fails to parse. The hook below hands dependency-cruiser a
// copy of @swc/core that turns on TSX for .tsx files; nothing else changes.
import { register } from "node:module";

register("./hooks.mjs", import.meta.url);
