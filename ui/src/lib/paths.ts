// File names and parent folders of paths from either platform ("/" or "\").

const SEP = /[\\/]/;

/** The text after the last separator once trailing separators are gone; the whole path when that is empty. */
export function fileName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const name = trimmed.split(SEP).pop() ?? "";
  return name || path;
}

/**
 * The text before the last separator. A drive root ("C:\") keeps its separator, and a path
 * whose only separator is its first character gives that character.
 */
export function parentDir(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (i < 0) return "";
  if (i === 0) return path[0];
  if (i === 2 && /^[A-Za-z]:/.test(path)) return path.slice(0, 3);
  return path.slice(0, i);
}
