"""After the run: no device's API key in anything the suite's programs wrote.

The key is the device's credential at the service. It belongs in the agent's voreld.json and in
the service's own records, nowhere else: not in the agent's log, a status answer, the page, a
command's output, a temporary file left behind. Every file of the session's temporary folder
(the programs' logs, their data folders, what the tests saved of answers and outputs) and the
browser tests' artifacts are searched for every key the session's agents were given or made.
"""

from __future__ import annotations

import json
from pathlib import Path

# Where a key belongs: the configuration itself, and the service's own folder (its log and outbox
# are the service's records, which hold the keys it issued).
_KEY_HOMES = {"voreld.json"}
_SERVICE_FOLDERS = {"devservice"}
_LARGEST = 16 << 20  # wine prefixes hold big binaries that are not the suite's output


def keys_in_configs(folder: Path) -> set[str]:
    keys = set()
    for config in folder.rglob("voreld.json"):
        try:
            key = json.loads(config.read_text()).get("api_key")
        except (OSError, ValueError, AttributeError):
            continue
        if isinstance(key, str) and len(key) >= 16:
            keys.add(key)
    return keys


def leaks(folders: list[Path], keys: set[str]) -> list[str]:
    """Each file that holds one of `keys`, with the key's first characters (never the key)."""
    found = []
    needles = [(key, key.encode()) for key in keys]
    for folder in folders:
        if not folder.is_dir():
            continue
        for path in folder.rglob("*"):
            if path.name in _KEY_HOMES or _SERVICE_FOLDERS & set(path.relative_to(folder).parts):
                continue
            try:
                if path.is_symlink() or not path.is_file() or path.stat().st_size > _LARGEST:
                    continue
                data = path.read_bytes()
            except OSError:
                continue
            found += [f"{path}: the API key {key[:6]}…" for key, needle in needles if needle in data]
    return found
