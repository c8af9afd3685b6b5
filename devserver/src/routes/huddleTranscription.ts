// The platform's own huddle transcriptions, sent on demand for tests and demos:
//
//   POST /__dev/huddle-transcription  {session_id | channel_id, participant_identity?, user_id?, display_name?,
//                                      text, source_language?, translations?, timestamp?}
//
// The running huddle (of the session, or the channel's active one) gets a "huddle.transcription" event
// on the chat socket, sent to everyone who may read its channel, as the huddle's other events are.
import type { App } from '../app.ts'
import { badRequest, notFound, objectBody, str } from '../http.ts'
import { huddlesOf } from './huddles.ts'

export function sendHuddleTranscription(app: App, raw: unknown) {
  const body = objectBody(raw)
  const h = huddlesOf(app)
  const sessionId = str(body, 'session_id', { max: 200 })
  const channelId = str(body, 'channel_id', { max: 200 })
  if (!sessionId && !channelId) throw badRequest('session_id or channel_id is required', 'VALIDATION_ERROR')
  const s = sessionId
    ? h.sessions.find((x) => x.id === sessionId)
    : h.sessions.findLast((x) => x.channel_id === channelId && x.status === 'active')
  if (!s) throw notFound(sessionId ? 'Huddle session not found' : 'No huddle is running in that channel')
  if (s.status !== 'active') throw badRequest('The huddle has ended', 'VALIDATION_ERROR')

  const translations: Record<string, string> = {}
  const t = body.translations
  if (t !== undefined && t !== null) {
    if (typeof t !== 'object' || Array.isArray(t))
      throw badRequest('translations must be an object', 'VALIDATION_ERROR')
    for (const [lang, text] of Object.entries(t)) {
      if (typeof text !== 'string') throw badRequest('translations must map languages to texts', 'VALIDATION_ERROR')
      translations[lang] = text
    }
  }
  const ts = body.timestamp
  if (ts !== undefined && (typeof ts !== 'number' || !Number.isFinite(ts)))
    throw badRequest('timestamp must be a number of seconds', 'VALIDATION_ERROR')

  const identity = str(body, 'participant_identity', { max: 300 })
  const data = {
    session_id: s.id,
    text: str(body, 'text', { max: 4000 }),
    participant_identity: identity,
    user_id: str(body, 'user_id', { max: 200 }) || identity.split(':')[0],
    display_name: str(body, 'display_name', { max: 200 }),
    timestamp: typeof ts === 'number' ? ts : Date.now() / 1000,
    source_language: str(body, 'source_language', { max: 20 }),
    translations,
  }
  h.announce(s, 'huddle.transcription', data)
  return data
}
