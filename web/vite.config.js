import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

// The program embeds dist/ at the repository's root; public/ (the logo and
// the self-contained overlay page) is copied there as it is.
export default defineConfig({
  root: here("."),
  plugins: [react()],
  build: {
    outDir: here("../dist"),
    emptyOutDir: true,
    // Our page scheme's WebKit knows module preloading.
    modulePreload: { polyfill: false },
    // One script and one style sheet, each named by its content.
    assetsInlineLimit: 0,
  },
});
