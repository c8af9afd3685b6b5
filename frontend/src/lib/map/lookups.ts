// Place search and routes through the host's relay bindings.
import { MapboxDirections, MapboxGeocode } from '../../host/bindings'
import { coordinatesText, firstRoute, placesOf, type Place } from './geo'

export async function searchPlaces(token: string, workspaceId: string, query: string, limit = 5): Promise<Place[]> {
  return placesOf(await MapboxGeocode(token, workspaceId, query, '', '', limit))
}

export async function routeBetween(
  token: string,
  workspaceId: string,
  points: { lng: number; lat: number }[],
  profile = 'driving',
): Promise<ReturnType<typeof firstRoute>> {
  return firstRoute(await MapboxDirections(token, workspaceId, coordinatesText(points), profile, false, false))
}
