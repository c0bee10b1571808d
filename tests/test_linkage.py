"""What the built modules need from the system and what they export."""

import glob
import os
import subprocess
import unittest

from support.isolated import module_dir

ALLOWED = {"libpython3.9.so.1.0", "libm.so.6", "libc.so.6"}


def readelf(*args):
    return subprocess.run(("readelf",) + args, stdout=subprocess.PIPE, check=True,
                          text=True).stdout


@unittest.skipIf(os.environ.get("QUON_SANITIZED"), "sanitizer builds link their runtimes")
class LinkageTest(unittest.TestCase):
    def test_needed_libraries_and_exports(self):
        modules = glob.glob(os.path.join(module_dir(), "quonpolicies", "*.so"))
        self.assertTrue(modules)
        for path in modules:
            name = os.path.basename(path).split(".")[0]
            with self.subTest(module=name):
                needed = {line.split("[")[1].rstrip("]")
                          for line in readelf("-d", path).splitlines() if "(NEEDED)" in line}
                self.assertLessEqual(needed, ALLOWED)
                self.assertIn("libpython3.9.so.1.0", needed)
                exported = set()
                for line in readelf("--dyn-syms", "-W", path).splitlines():
                    fields = line.split()
                    if len(fields) >= 8 and fields[6] != "UND" and fields[4] != "LOCAL" \
                            and fields[3] in ("FUNC", "OBJECT"):
                        exported.add(fields[7])
                self.assertEqual(exported, {"PyInit_" + name})


if __name__ == "__main__":
    unittest.main()
