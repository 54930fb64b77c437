import { defineConfig } from "vite";
import solid from "vite-plugin-solid";

// The shell serves exactly four files: the page, one module script, one style sheet and
// the display face. Everything is bundled; nothing is inlined as data URLs so the
// Content-Security-Policy can stay at 'self'.
export default defineConfig({
  plugins: [solid()],
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: (info) =>
          /\.(woff2?|otf|ttf)$/.test(info.names?.[0] ?? "")
            ? "assets/TAVIKDisplay-Regular-[hash][extname]"
            : "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    // The string-table tests walk every key of eight languages; on a two-core machine busy
    // with the browser tests that takes longer than the default five seconds.
    testTimeout: 30000,
    // The tests hold no state between files (every controller is made by its test), so the
    // files share worker threads and one module graph instead of each starting a process and
    // transforming the page again: on two cores they take a quarter of the processor time.
    pool: "threads",
    isolate: false,
    // The contrast test reads the palettes from the style sheet as text.
    css: { include: [/styles\.css/] },
  },
});
