"""What can go wrong in a run, each with the exit code the program ends with."""

OK = 0
BAD_ARGUMENTS = 2  # also argparse's own code
UNREACHABLE = 3  # no connection, or the receiver closed it
PROTOCOL = 4  # an answer that is missing, late or not what the protocol says
PAIRING = 5  # the code, the pairing or the receiver's identity did not hold
NO_CODE = 6  # no pairing code arrived in time
MEDIA = 7  # the clip or the sound could not be made or read


class SenderError(Exception):
    """A failure that ends the run with `code`; the message says what happened."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
