"""The release archive as the build packs it, packed afresh by CPack from the
build's own configuration, for the tests that unpack it as a user would."""
import os
import subprocess
import tempfile
import zipfile

CPACK_CONFIG = os.path.join(os.environ["GLSHARECHECK_BINARY_DIR"], "CPackConfig.cmake")
PACKAGE = os.environ["GLSHARECHECK_PACKAGE"]
# The command file of the release that a user double-clicks.
DOUBLE_CLICK = "Show result.cmd"


class Release:
    """The release zip and its checksum, packed into a folder of their own
    (folder), which close() removes."""

    def __init__(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = self.scratch.name
        subprocess.run(["cpack", "--config", CPACK_CONFIG, "-B", self.folder], check=True,
                       stdout=subprocess.DEVNULL)
        self.archive = os.path.join(self.folder, PACKAGE + ".zip")

    def members(self):
        """Each file of the zip by name: its bytes."""
        with zipfile.ZipFile(self.archive) as z:
            return {name: z.read(name) for name in z.namelist()}

    def unpack(self, folder):
        """Unpacks the zip into folder, made if need be; the folder."""
        with zipfile.ZipFile(self.archive) as z:
            z.extractall(folder)
        return folder

    def close(self):
        self.scratch.cleanup()
