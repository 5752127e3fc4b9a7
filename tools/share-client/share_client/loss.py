"""A seeded loss model for the datagrams that the client sends on its media channels.

Two kinds of loss, both decided by the seed alone, so that a run can be repeated exactly:
- independent loss: each send (first send or resend) is dropped with the given probability;
- bursts: on first sends, a burst starts with probability bursts / 1000 at each datagram and
  drops that datagram and the length - 1 first sends after it on the same channel.

Every decision is drawn from a generator seeded with (seed, channel, datagram number,
attempt), where the datagram number counts the channel's first sends from 0 and the attempt
counts sends of that datagram from 0. Decisions therefore do not depend on timing: resends
that a negative acknowledgement triggers a little earlier or later get the same fate.
"""
import random

# A receiver gives up waiting for a gap wider than 50 numbers; a burst stays below that.
MAX_BURST = 40


class LossModel:
    def __init__(self, percent=0.0, bursts=(0, 0), seed=1):
        per_mille, length = bursts
        if not 0 <= percent < 100:
            raise ValueError("loss must be at least 0 and below 100 percent")
        if per_mille < 0 or per_mille > 1000 or (per_mille and not 1 <= length <= MAX_BURST):
            raise ValueError("bursts: 0-1000 per 1000 datagrams, each 1-%d long" % MAX_BURST)
        self.rate, self.burst_rate, self.burst_length, self.seed = percent / 100.0, per_mille / 1000.0, length, seed
        self.first_sends = {}  # channel -> first sends so far
        self.burst_left = {}  # channel -> first sends still to drop

    def _draw(self, *key):
        return random.Random("%d:%s" % (self.seed, ":".join(str(k) for k in key))).random()

    def first_send(self, channel):
        """The datagram number of the channel's next first send and whether it is dropped."""
        n = self.first_sends.get(channel, 0)
        self.first_sends[channel] = n + 1
        left = self.burst_left.get(channel, 0)
        if left == 0 and self.burst_rate and self._draw(channel, n, "burst") < self.burst_rate:
            left = self.burst_length
        if left:
            self.burst_left[channel] = left - 1
            return n, True
        return n, self.resend_dropped(channel, n, 0)

    def resend_dropped(self, channel, number, attempt):
        """Whether send `attempt` (0 = the first) of datagram `number` is dropped by the
        independent loss."""
        return bool(self.rate) and self._draw(channel, number, attempt) < self.rate
