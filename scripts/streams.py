"""What a run writes to its standard output and error. No run holds a stream
of the caller's (a file that standard output was redirected to could be
read, reopened or have its mode changed through /proc/self/fd): each of its
streams is a pipe that this command reads, line by line, and passes on.
Where this command's own stream fails (a closed standard output, a full
disk, a reader that went away), the pipe is still drained to its end, so
that the run never waits on it, and what it says is dropped."""
import os
import re
import threading

import facts

# The bytes that a terminal takes as commands (escape sequences, a bell, a
# backspace, a carriage return that would draw over a line), which a run's
# output shows as \xHH on a terminal: a sent DLL could otherwise retitle,
# clear or reprogram the user's terminal. A line break and a tab stay as they
# are, and so does the carriage return of a CR LF line end (Wine's).
CONTROL = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]|\r(?!\n\Z)")


def escaped(data):
    return CONTROL.sub(lambda byte: b"\\x%02x" % byte.group()[0], data)


# How long, once a run has ended, what its streams still hold is read: a
# process that left the run's session (which, without a sandbox, nothing
# ends) would otherwise keep a pipe open, and the command wait on it without
# end.
OUTLIVED_LIMIT = facts.GROUP_KILL_AFTER


# What a command says of a run whose stream did not come to its end.
OUTLIVED = "a process of the run outlived it, holding its output, and was left running"


def closed(*reads):
    """Closes each of reads (Read.close()); whether each came to its end."""
    return all([read.close() for read in reads])


class Read:
    """What a run writes to one of its streams, read line by line, each line
    no further than facts.LINE_LIMIT bytes (a longer one comes in pieces),
    and told to seen(line). Its writing end is the run's stream."""

    def __init__(self, seen):
        reading, self.writing = os.pipe()
        self.left = False

        def forward():
            with os.fdopen(reading, "rb") as lines:
                for line in iter(lambda: lines.readline(facts.LINE_LIMIT), b""):
                    if not self.left:
                        seen(line)

        # A reader left to a process that outlived the run ends with the
        # command.
        self.reader = threading.Thread(target=forward, daemon=True)
        self.reader.start()

    def close(self, limit=OUTLIVED_LIMIT):
        """Waits until every line is read, at most limit seconds; what a
        process that outlived the run writes after that is read and dropped.
        Whether the stream came to its end."""
        os.close(self.writing)
        self.reader.join(limit)
        self.left = self.reader.is_alive()
        return not self.left


class Passed(Read):
    """What a run writes to one of its streams, passed on to stream (this
    command's own; None where it is closed), escaped where that is a
    terminal. keep(line) says which lines are passed on; seen(line) is told
    of each. Once the stream fails, the rest is read and dropped."""

    def __init__(self, stream, keep=lambda line: True, seen=lambda line: None):
        out = getattr(stream, "buffer", None)
        terminal = bool(out) and stream.isatty()

        def each(line):
            nonlocal out
            seen(line)
            if out and keep(line):
                try:
                    out.write(escaped(line) if terminal else line)
                    out.flush()
                except (OSError, ValueError):
                    out = None

        super().__init__(each)


class Kept(Read):
    """What a run writes to one of its streams, kept in memory: the lines
    that keep(line) takes, up to facts.ROW_OUTPUT_LIMIT bytes in all."""

    def __init__(self, keep=lambda line: True):
        self.lines, self.size = [], 0

        def each(line):
            if keep(line) and self.size + len(line) <= facts.ROW_OUTPUT_LIMIT:
                self.lines.append(line)
                self.size += len(line)

        super().__init__(each)
