"""Stand-in storage client: time-limited download links to a local address, signed with a key made
per process (the real client signs with the credentials of its own configuration)."""
import hashlib
import hmac
import secrets
import time
from urllib.parse import quote

BASE_URL = "http://127.0.0.1:9000"
_SIGNING_KEY = secrets.token_bytes(32)


class S3Connector:
    def __init__(self, environment, credentials_environment):
        self.environment = environment
        self.credentials_environment = credentials_environment

    def create_presigned_download_url(self, bucket_name, object_key, expiration=3600):
        expires = int(time.time()) + int(expiration)
        path = "/%s/%s" % (quote(bucket_name, safe=""), quote(object_key, safe="/"))
        signature = hmac.new(_SIGNING_KEY, ("%s?%d" % (path, expires)).encode(), hashlib.sha256).hexdigest()
        return "%s%s?Expires=%d&Signature=%s" % (BASE_URL, path, expires, signature)


def verify(url):
    """True when `url` was made here and has not yet expired."""
    address, _, query = url.partition("?")
    fields = dict(part.split("=", 1) for part in query.split("&"))
    path = address[len(BASE_URL):]
    expected = hmac.new(_SIGNING_KEY, ("%s?%s" % (path, fields["Expires"])).encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(expected, fields["Signature"]) and int(fields["Expires"]) > time.time()
