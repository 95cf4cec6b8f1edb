// The page's lint rules: ESLint's and typescript-eslint's recommended sets and
// React's hooks rules. A rule turned off for one line says why beside it.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// The page's folders in floors: each imports only the folders listed for it, so that no two
// import each other. `boot/` is the entry alone (nothing imports it); `shared/` holds what
// several pages and folders use (the change signal of stores, the modal keyboard, appearance,
// performance sampling, the companion's code); `client/` and `bridge/` are the native side's.
const kPageFloors = {
  bridge: [],
  client: [],
  shared: ["client"],
  editor: ["shared", "client"],
  update: ["shared", "client"],
  export: ["editor", "shared", "client"],
  "quick-capture": ["editor", "shared", "client"],
  account: ["shared", "client"],
  workspace: ["account", "editor", "export", "update", "shared", "client"],
  boot: ["workspace", "account", "quick-capture", "export", "update", "editor", "shared", "client", "bridge"],
};

/** The rule that refuses, in `folder`, an import of a page folder its floor does not list. */
function floorOf(folder) {
  const refused = Object.keys(kPageFloors).filter((other) => other !== folder && !kPageFloors[folder].includes(other));
  return {
    files: [`${folder}/**/*.{ts,tsx}`],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: refused.map((other) => ({
            regex: `^(\\.\\./)+${other}(/|$)`,
            message: `${folder}/ may import only ${kPageFloors[folder].join(", ") || "no page folder"} (the floors in eslint.config.js).`,
          })),
        },
      ],
    },
  };
}

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "placeholder/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      // A name that starts with an underscore is unused on purpose: a loop that only counts, or
      // a key left out of a copy (`const { error: _dropped, ...rest } = entry`).
      "@typescript-eslint/no-unused-vars": ["error", { varsIgnorePattern: "^_", argsIgnorePattern: "^_", ignoreRestSiblings: true }],
      // Off: the page's checks of outside text (nicknames, link targets, gateway fields) match
      // control characters on purpose; the rule is meant for a control character typed by mistake.
      "no-control-regex": "off",
    },
  },
  ...Object.keys(kPageFloors).map(floorOf),
);
