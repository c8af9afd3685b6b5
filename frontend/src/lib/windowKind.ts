// The huddle window loads the same page under its own path; the root component tells the
// two windows apart by that path alone.
export const HUDDLE_WINDOW_PATH = '/huddle-window'

export function isHuddleWindowPath(pathname: string): boolean {
  return pathname === HUDDLE_WINDOW_PATH || pathname === `${HUDDLE_WINDOW_PATH}/`
}
