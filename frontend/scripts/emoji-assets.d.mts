import type { Plugin } from 'vite'
export function twemojiName(emoji: string): string
export function compactEmojiData(): [string, [string, string, 0 | 1][]][]
export function emojiAssets(): Plugin
