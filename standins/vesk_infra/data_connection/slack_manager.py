"""Stand-in chat client: records the messages instead of posting them."""
import json
import os

SENT = []  # (channel, blocks) of every message, oldest first


class SlackManager:
    def send_message_to_channel(self, blocks, channel):
        message = {"channel": channel, "blocks": blocks}
        SENT.append(message)
        outbox = os.environ.get("VESK_STANDIN_OUTBOX")
        if outbox:
            with open(outbox, "a", encoding="utf-8") as f:
                f.write(json.dumps(message) + "\n")
        return {"ok": True}
