"""A stand-in for IPython's pretty printer that records the calls of its protocol."""


class Printer:
    def __init__(self):
        self.calls = []

    def text(self, s):
        self.calls.append(("text", s))

    def breakable(self, *sep):
        self.calls.append(("breakable",) + sep)

    def group(self, indent, open_, close):
        calls = self.calls

        class Group:
            def __enter__(self):
                calls.append(("group", indent, open_, close))

            def __exit__(self, *exc):
                calls.append(("exit",) + exc)

        return Group()
