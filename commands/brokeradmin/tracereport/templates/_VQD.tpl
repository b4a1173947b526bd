# Records of the broker kvqd.
# Client command batches (category vqp).
56 " vqp: batch of session %u, %u commands"
57 " vqp: command 0x%08x at %u"
58 " vqp: refused code 0x%08x, version bit 0x%x, state %d"
62 " vqp: error 0x%05x for command %u"
63 " vqp: formatted 0x%08x at %u"
64 " vqp: detached block %u of session %u"
