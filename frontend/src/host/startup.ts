// What the main window asks of the window shell around the splash screen. The window is
// created hidden as a small frameless splash; once the splash has run it becomes the real
// main window. Each step is awaited so the shell applies them in order (centre after resize).
import { ShowWindowButtons } from './bindings'
import { WindowCenter, WindowSetBackgroundColour, WindowSetMinSize, WindowSetSize, WindowShow } from './window'

export const MAIN_WINDOW = {
  background: [63, 14, 64, 255] as const,
  minSize: [800, 600] as const,
  size: [1200, 800] as const,
}

async function step(what: string, run: () => Promise<unknown>): Promise<void> {
  try {
    await run()
  } catch (e) {
    console.warn(`[startup] ${what}:`, e instanceof Error ? e.message : e)
  }
}

export async function showMainWindow(): Promise<void> {
  await step('window.Show', WindowShow)
}

export async function growMainWindow(): Promise<void> {
  const [r, g, b, a] = MAIN_WINDOW.background
  await step('ShowWindowButtons', () => ShowWindowButtons())
  await step('window.SetBackgroundColour', () => WindowSetBackgroundColour(r, g, b, a))
  await step('window.SetMinSize', () => WindowSetMinSize(...MAIN_WINDOW.minSize))
  await step('window.SetSize', () => WindowSetSize(...MAIN_WINDOW.size))
  await step('window.Center', WindowCenter)
}
