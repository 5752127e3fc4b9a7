"""The test share client: the sending side of the native share protocol, in Python, written
from the protocol description alone and sharing no code with the receiver."""
