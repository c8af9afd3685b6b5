// Window operations of the page's own window and the clipboard. The frameless main window
// has no caption of its own, so the page asks the window shell for these.
import { call } from './bridge'

export const WindowShow = (): Promise<unknown> => call('window.Show')
export const WindowHide = (): Promise<unknown> => call('window.Hide')
export const WindowSetSize = (width: number, height: number): Promise<unknown> => call('window.SetSize', width, height)
export const WindowSetMinSize = (width: number, height: number): Promise<unknown> =>
  call('window.SetMinSize', width, height)
export const WindowCenter = (): Promise<unknown> => call('window.Center')
export const WindowSetBackgroundColour = (r: number, g: number, b: number, a: number): Promise<unknown> =>
  call('window.SetBackgroundColour', r, g, b, a)
export const WindowMinimise = (): Promise<unknown> => call('window.Minimise')
export const WindowToggleMaximise = (): Promise<unknown> => call('window.ToggleMaximise')
export const Quit = (): Promise<unknown> => call('window.Quit')
export const ClipboardSetText = (text: string): Promise<unknown> => call('clipboard.SetText', text)
export const ClipboardGetText = async (): Promise<string> => String((await call('clipboard.GetText')) ?? '')
