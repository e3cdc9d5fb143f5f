"""Checks that report each outcome and go on, counting the failures for the exit code."""


class Tally:
    def __init__(self):
        self.failures = 0

    def check(self, condition, what):
        print(("ok: " if condition else "FAILED: ") + what, flush=True)
        self.failures += 0 if condition else 1
        return condition

    def exit_code(self, name):
        print("%s: %d failed" % (name, self.failures))
        return 1 if self.failures else 0
