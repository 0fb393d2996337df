"""Reads which machine a Windows program or DLL is built for, with Debian's
pefile, which scripts/setup installs."""
import facts


class NoReader(Exception):
    """pefile is not installed yet: the one line that says so."""


def machine(path):
    """The machine (facts.PE_MACHINES) that path is built for, or None when
    it is no PE file (or cannot be read). Raises NoReader before set-up."""
    # Imported here, so that the callers can answer --help and say what is
    # missing before set-up has run.
    try:
        import pefile
    except ImportError:
        raise NoReader("Debian's pefile (python3-pefile) is not installed; scripts/setup "
                       "installs it")
    try:
        return facts.PE_MACHINES.get(pefile.PE(path, fast_load=True).FILE_HEADER.Machine)
    except (OSError, pefile.PEFormatError):
        return None
