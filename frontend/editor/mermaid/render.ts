// Rendering Mermaid sources one at a time through a single queue: the
// library (loaded on first use as a module of its own) is configured for the
// appearance and the typeface only when one of them changes, each render is
// validated first, given a fresh identifier and 8 seconds, and its SVG is
// sanitised before anyone sees it.

import { kDiagramFontFamily, mermaidConfiguration, type DiagramAppearance } from "./palette";
import { sanitizeMermaidSvg, type SanitizedSvg } from "./sanitize";
import { normalizeMermaidSource, validateMermaidSource } from "./validation";

export const kMermaidRenderTimeoutMs = 8_000;
export const kRenderTimedOut = "Mermaid render timed out";

/** The part of the library this module uses. */
export interface MermaidLibrary {
  initialize(config: Record<string, unknown>): void;
  parse(text: string): Promise<unknown>;
  render(id: string, text: string): Promise<{ svg: string }>;
}

export type MermaidLoader = () => Promise<MermaidLibrary>;

const defaultLoader: MermaidLoader = async () => {
  const module = await import("mermaid");
  return module.default as unknown as MermaidLibrary;
};

export class MermaidRenderer {
  private library: Promise<MermaidLibrary> | null = null;
  private configured: { readonly appearance: DiagramAppearance; readonly fontFamily: string } | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private counter = 0;

  constructor(
    private readonly loader: MermaidLoader = defaultLoader,
    private readonly timeoutMs: number = kMermaidRenderTimeoutMs,
  ) {}

  /**
   * Queued after every earlier render; rejects with the reason of failure.
   * The labels are set, and measured for the layout, in `fontFamily`.
   */
  render(source: string, appearance: DiagramAppearance, fontFamily: string = kDiagramFontFamily): Promise<SanitizedSvg> {
    const run = this.queue.then(() => this.renderNow(source, appearance, fontFamily));
    this.queue = run.catch(() => undefined);
    return run;
  }

  private renderNow(source: string, appearance: DiagramAppearance, fontFamily: string): Promise<SanitizedSvg> {
    const validation = validateMermaidSource(source);
    if (!validation.valid) return Promise.reject(new Error(`Mermaid source rejected: ${validation.reason}`));
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(kRenderTimedOut)), this.timeoutMs);
    });
    const work = (async () => {
      this.library ??= this.loader();
      const library = await this.library;
      if (this.configured?.appearance !== appearance || this.configured.fontFamily !== fontFamily) {
        library.initialize(mermaidConfiguration(appearance, fontFamily));
        this.configured = { appearance, fontFamily };
      }
      const text = normalizeMermaidSource(source);
      await library.parse(text);
      this.counter += 1;
      const { svg } = await library.render(`orvo-mermaid-${Date.now()}-${this.counter}`, text);
      return sanitizeMermaidSvg(svg, source, appearance);
    })();
    return Promise.race([work, timeout]).finally(() => clearTimeout(timer));
  }
}

let sharedRenderer: MermaidRenderer | null = null;

/** The application's one renderer (the library's renderer is shared). */
export function mermaidRenderer(): MermaidRenderer {
  sharedRenderer ??= new MermaidRenderer();
  return sharedRenderer;
}
