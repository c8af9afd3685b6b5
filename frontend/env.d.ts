/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

declare module 'virtual:emoji-data' {
  /** [group name, [emoji, name, skin tones 0|1][]][] */
  const groups: [string, [string, string, 0 | 1][]][]
  export default groups
}

declare module 'virtual:twemoji-names' {
  /** Names of the Twemoji images the build serves, separated by blanks. */
  const names: string
  export default names
}
