// The read-aloud requests the page sends itself: a user's cloned voice or a workspace voice.

type Fetch = typeof fetch

async function audioOf(res: Response, prefix: string): Promise<Blob> {
  if (!res.ok) {
    const text = await res.text().catch(() => '')
    throw new Error(`${prefix}${res.status} ${text}`.trim())
  }
  const data = await res.arrayBuffer()
  return new Blob([data], { type: 'audio/mpeg' })
}

function post(doFetch: Fetch, url: string, token: string, body: unknown): Promise<Response> {
  return doFetch(url, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
}

export async function synthesizeAuthorVoice(
  base: string,
  token: string,
  authorId: string,
  text: string,
  language: string,
  doFetch: Fetch = (...a) => fetch(...a),
): Promise<Blob> {
  const res = await post(doFetch, `${base}/users/${encodeURIComponent(authorId)}/voice/synthesize`, token, {
    text,
    language,
  })
  return audioOf(res, 'User voice synthesis failed: ')
}

export async function synthesizeWorkspaceVoice(
  base: string,
  token: string,
  workspaceId: string,
  text: string,
  voice: string,
  doFetch: Fetch = (...a) => fetch(...a),
): Promise<Blob> {
  const res = await post(doFetch, `${base}/workspaces/${encodeURIComponent(workspaceId)}/tts/synthesize`, token, {
    text,
    voice,
    format: 'mp3',
  })
  return audioOf(res, 'TTS synthesis failed: ')
}

/** The envelope's data, or the whole body. */
export async function getJSON<T>(
  base: string,
  token: string,
  path: string,
  doFetch: Fetch = (...a) => fetch(...a),
): Promise<T> {
  const res = await doFetch(`${base}${path}`, { headers: { Authorization: `Bearer ${token}` } })
  if (!res.ok) throw new Error(`HTTP ${res.status}`)
  const env = (await res.json()) as { success?: boolean; data?: T } & T
  return (env && typeof env === 'object' && 'data' in env ? env.data : env) as T
}
