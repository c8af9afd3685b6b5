// Drives: named file stores of a workspace. File bytes live in the upload directory on disk; the
// records hold names, sizes and types. Agents and bots get access with a permission word.
import type { App } from './app.ts'
import { ApiError, badRequest, conflict, forbidden, notFound, type Part } from './http.ts'
import type { Data, Store, UserRec } from './store.ts'
import { uploadDirOf } from './routes/uploads.ts'

export const DRIVE_FILE_LIMIT = 100 * 1024 * 1024
export const DRIVE_PERMISSIONS = ['read', 'write'] as const

export interface DriveRec {
  id: string
  workspace_id: string
  name: string
  description: string
  created_by: string
  created: string
  modified: string
}

export interface DriveFileRec {
  id: string
  drive_id: string
  name: string
  size: number
  mime_type: string
  uploaded_by: string
  created: string
}

export interface DriveGrantRec {
  drive_id: string
  bot_app_id: string
  permission: string
  granted_by: string
  granted_at: string
}

export interface DrivesData {
  drives: DriveRec[]
  files: DriveFileRec[]
  grants: DriveGrantRec[]
}

export function drivesData(store: Store): DrivesData {
  const d = store.data as Data & { drives?: DrivesData }
  return (d.drives ??= { drives: [], files: [], grants: [] })
}

function text(b: Record<string, unknown>, k: string, max: number, required = false): string | undefined {
  const v = b[k]
  if (v === undefined || v === null) {
    if (required) throw badRequest(`${k} is required`, 'VALIDATION_ERROR')
    return undefined
  }
  if (typeof v !== 'string') throw badRequest(`${k} must be a string`, 'VALIDATION_ERROR')
  if (required && !v.trim()) throw badRequest(`${k} is required`, 'VALIDATION_ERROR')
  if (v.length > max) throw badRequest(`${k} is too long`, 'VALIDATION_ERROR')
  return required ? v.trim() : v
}

/** The last path component, without control characters; never empty. */
export function safeFileName(name: string): string {
  const base = name
    .split(/[\\/]/)
    .pop()!
    .replace(/[\u0000-\u001f\u007f]/g, '')
    .slice(0, 255)
  return base && base !== '.' && base !== '..' ? base : 'file'
}

export class Drives {
  constructor(readonly app: App) {}

  get d(): DrivesData {
    return drivesData(this.app.store)
  }

  private files() {
    return uploadDirOf(this.app.store, this.app.opts.dataFile)
  }

  private workspaceMember(workspaceId: string, user: UserRec) {
    const { member } = this.app.requireWorkspace(workspaceId, user)
    return member
  }

  drive(workspaceId: string, driveId: string, user: UserRec): DriveRec {
    this.workspaceMember(workspaceId, user)
    const d = this.d.drives.find((x) => x.id === driveId && x.workspace_id === workspaceId)
    if (!d) throw notFound('Drive not found')
    return d
  }

  /** Changing a drive takes its creator or a workspace admin; guests only read. */
  manage(workspaceId: string, driveId: string, user: UserRec): DriveRec {
    const d = this.drive(workspaceId, driveId, user)
    const role = this.workspaceMember(workspaceId, user).role
    if (d.created_by !== user.id && role !== 'owner' && role !== 'admin')
      throw forbidden('Only the drive creator or a workspace admin can do that')
    return d
  }

  write(workspaceId: string, driveId: string, user: UserRec): DriveRec {
    const d = this.drive(workspaceId, driveId, user)
    if (this.workspaceMember(workspaceId, user).role === 'guest') throw forbidden('Guests cannot change drives')
    return d
  }

  fileView(f: DriveFileRec, ws: string) {
    return {
      ...f,
      download_url: `/api/v1/workspaces/${ws}/drives/${f.drive_id}/files/${f.id}/download`,
    }
  }

  grantView(g: DriveGrantRec) {
    const store = this.app.store
    const agent = (store.data.agents ?? []).find((a) => a.id === g.bot_app_id || a.bot_user_id === g.bot_app_id)
    const name = agent?.name ?? store.user(g.bot_app_id)?.display_name ?? ''
    return { bot_app_id: g.bot_app_id, name, permission: g.permission, granted_at: g.granted_at }
  }

  view(d: DriveRec) {
    const files = this.d.files.filter((f) => f.drive_id === d.id)
    return {
      ...d,
      file_count: files.length,
      total_size: files.reduce((n, f) => n + f.size, 0),
      agents: this.d.grants.filter((g) => g.drive_id === d.id).map((g) => this.grantView(g)),
    }
  }

  list(workspaceId: string, user: UserRec) {
    this.workspaceMember(workspaceId, user)
    return this.d.drives.filter((d) => d.workspace_id === workspaceId).map((d) => this.view(d))
  }

  create(workspaceId: string, user: UserRec, b: Record<string, unknown>): DriveRec {
    if (this.workspaceMember(workspaceId, user).role === 'guest') throw forbidden('Guests cannot create drives')
    const name = text(b, 'name', 200, true)!
    if (this.d.drives.some((x) => x.workspace_id === workspaceId && x.name === name))
      throw conflict('A drive with this name already exists')
    const now = this.app.now()
    const d: DriveRec = {
      id: this.app.store.id(),
      workspace_id: workspaceId,
      name,
      description: text(b, 'description', 5000) ?? '',
      created_by: user.id,
      created: now,
      modified: now,
    }
    this.d.drives.push(d)
    this.app.store.changed()
    return d
  }

  update(d: DriveRec, b: Record<string, unknown>): DriveRec {
    const name = text(b, 'name', 200)
    if (name !== undefined) {
      if (!name.trim()) throw badRequest('name is required', 'VALIDATION_ERROR')
      if (this.d.drives.some((x) => x !== d && x.workspace_id === d.workspace_id && x.name === name.trim()))
        throw conflict('A drive with this name already exists')
      d.name = name.trim()
    }
    const description = text(b, 'description', 5000)
    if (description !== undefined) d.description = description
    d.modified = this.app.now()
    this.app.store.changed()
    return d
  }

  remove(d: DriveRec): void {
    for (const f of this.d.files.filter((x) => x.drive_id === d.id)) this.files().remove(f.id)
    this.d.drives = this.d.drives.filter((x) => x !== d)
    this.d.files = this.d.files.filter((f) => f.drive_id !== d.id)
    this.d.grants = this.d.grants.filter((g) => g.drive_id !== d.id)
    this.app.store.changed()
  }

  listFiles(d: DriveRec) {
    return this.d.files.filter((f) => f.drive_id === d.id).map((f) => this.fileView(f, d.workspace_id))
  }

  file(d: DriveRec, fileId: string): DriveFileRec {
    const f = this.d.files.find((x) => x.id === fileId && x.drive_id === d.id)
    if (!f) throw notFound('File not found')
    return f
  }

  upload(d: DriveRec, user: UserRec, parts: Part[]): DriveFileRec {
    const part = parts.find((p) => p.name === 'file' && p.filename !== null)
    if (!part) throw badRequest('Missing file field "file"', 'VALIDATION_ERROR')
    if (part.data.length > DRIVE_FILE_LIMIT) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', 'File is too large')
    const f: DriveFileRec = {
      id: this.app.store.id(),
      drive_id: d.id,
      name: safeFileName(part.filename ?? ''),
      size: part.data.length,
      mime_type: (part.contentType ?? '').slice(0, 200) || 'application/octet-stream',
      uploaded_by: user.id,
      created: this.app.now(),
    }
    this.files().write(f.id, part.data)
    this.d.files.push(f)
    d.modified = f.created
    this.app.store.changed()
    return f
  }

  bytes(f: DriveFileRec): Buffer {
    const data = this.files().read(f.id)
    if (!data) throw notFound('File not found')
    return data
  }

  deleteFile(d: DriveRec, f: DriveFileRec): void {
    this.files().remove(f.id)
    this.d.files = this.d.files.filter((x) => x !== f)
    d.modified = this.app.now()
    this.app.store.changed()
  }

  grant(d: DriveRec, user: UserRec, b: Record<string, unknown>) {
    const botAppId = text(b, 'bot_app_id', 100, true)!
    const permission = text(b, 'permission', 20, true)!
    if (!(DRIVE_PERMISSIONS as readonly string[]).includes(permission))
      throw badRequest(`permission must be one of ${DRIVE_PERMISSIONS.join(', ')}`, 'VALIDATION_ERROR')
    const existing = this.d.grants.find((g) => g.drive_id === d.id && g.bot_app_id === botAppId)
    if (existing) existing.permission = permission
    else
      this.d.grants.push({
        drive_id: d.id,
        bot_app_id: botAppId,
        permission,
        granted_by: user.id,
        granted_at: this.app.now(),
      })
    this.app.store.changed()
    return this.grantView(this.d.grants.find((g) => g.drive_id === d.id && g.bot_app_id === botAppId)!)
  }

  revoke(d: DriveRec, botAppId: string): void {
    const before = this.d.grants.length
    this.d.grants = this.d.grants.filter((g) => !(g.drive_id === d.id && g.bot_app_id === botAppId))
    if (this.d.grants.length === before) throw notFound('No access to revoke')
    this.app.store.changed()
  }
}
