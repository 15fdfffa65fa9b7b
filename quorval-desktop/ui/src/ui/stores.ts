// The one place a store that outlives a screen is made (the source rules refuse one made
// elsewhere). A user's store goes back to how it was made when the user's scope ends, so nothing
// one clinician typed, queued or removed is offered to the next; a page's store holds nothing of a
// user (a setting of this computer, a listener list) and lasts for the page.
import { create, type Mutate, type StateCreator, type StoreApi, type StoreMutatorIdentifier, type UseBoundStore } from "zustand";
import { createStore } from "zustand/vanilla";

const resets = new Set<() => void>();

interface UserStoreOptions<T> {
  /** What of the state outlives the user (a setting of this computer kept in the same store). */
  keep?(state: T): Partial<T>;
}

function registered<S extends StoreApi<T>, T>(store: S, options?: UserStoreOptions<T>): S {
  const made = store.getState();
  resets.add(() => store.setState({ ...made, ...options?.keep?.(store.getState()) } as T, true));
  return store;
}

/** A React store of the signed-in user's: back to its first state when the user's scope ends. */
export function userStore<T, Mos extends [StoreMutatorIdentifier, unknown][] = []>(
  init: StateCreator<T, [], Mos>,
  options?: UserStoreOptions<T>,
): UseBoundStore<Mutate<StoreApi<T>, Mos>> {
  return registered(create<T>()(init) as UseBoundStore<Mutate<StoreApi<T>, Mos>>, options as never);
}

/** A store of the user's made for one record (not bound to React): back to its first state at scope end. */
export function userRecordStore<T>(init: StateCreator<T, [], []>): StoreApi<T> {
  return registered(createStore<T>()(init));
}

/**
 * A store whose owner ends it itself (the recording, the signed-in session): made here, ended by
 * the teardown its owner registers with the user's scope, since only that owner knows the order.
 */
export function ownedStore<T, Mos extends [StoreMutatorIdentifier, unknown][] = []>(init: StateCreator<T, [], Mos>): UseBoundStore<Mutate<StoreApi<T>, Mos>> {
  return create<T>()(init);
}

/** A store that holds nothing of a user (a setting of this computer, the service's reachability). */
export function pageStore<T, Mos extends [StoreMutatorIdentifier, unknown][] = []>(init: StateCreator<T, [], Mos>): UseBoundStore<Mutate<StoreApi<T>, Mos>> {
  return create<T>()(init);
}

/** A set of the user's: emptied when the user's scope ends. */
export function userSet<T>(): Set<T> {
  const set = new Set<T>();
  resets.add(() => set.clear());
  return set;
}

/** A map of the user's: emptied when the user's scope ends. */
export function userMap<K, V>(): Map<K, V> {
  const map = new Map<K, V>();
  resets.add(() => map.clear());
  return map;
}

/** A set for the page's life that holds nothing of a user (listeners, a cache of formatters). */
export const pageSet = <T>(): Set<T> => new Set<T>();
/** A map for the page's life that holds nothing of a user. */
export const pageMap = <K, V>(): Map<K, V> => new Map<K, V>();

/** Puts every user's store back to how it was made; run by the end of the user's scope. */
export function endUserStores(): void {
  for (const reset of resets) {
    try {
      reset();
    } catch {
      // one store's failure does not keep the others
    }
  }
}
