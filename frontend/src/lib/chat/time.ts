// Time formats of the message views. Formatters are made once: making one costs far more than
// using it, and a list renders dozens of rows at a time.
let short: Intl.DateTimeFormat | null = null
let full: Intl.DateTimeFormat | null = null
let clock: Intl.DateTimeFormat | null = null

export function shortTime(t: number): string {
  return (short ??= new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' })).format(t)
}

export function fullTime(t: number): string {
  return (full ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'short' })).format(t)
}

export function clockTime(t: number): string {
  return (clock ??= new Intl.DateTimeFormat(undefined, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  })).format(t)
}
