export * from './types'
export * from './validate'
export * from './blocks'
export * from './format'
