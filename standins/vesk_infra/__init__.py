"""Stand-in for the infrastructure library's chat and storage clients (test infrastructure only).

The real clients reach the chat service and the object store with credentials from their own
configuration; these ones reach nothing. `SlackManager` records every message it is asked to send,
and `S3Connector` returns local links signed with a key of its own. Messages are kept in
`vesk_infra.data_connection.slack_manager.SENT` and, when the environment variable
VESK_STANDIN_OUTBOX names a file, also appended to it as one JSON line each (for child processes).
"""
