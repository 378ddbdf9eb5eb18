"""A real S3 server for the tests: moto's, on 127.0.0.1:PORT, with its signature checks on after
the first four requests, which make an IAM user allowed everything and its key. It puts the files
of FOLDER (and of its sub-folders) into the private bucket BUCKET under their paths there, writes
"KEY_ID SECRET" into the file READY, and serves until it is stopped. Each request served after
that is logged as "METHOD PATH?QUERY RANGE" on a line of READY.requests (RANGE "-" for none),
for the tests that count them. An unsigned GET or HEAD of an object is served where the
bucket's policy lets anyone read it, as S3 does for a public site's bucket.

Usage: moto_fixture.py PORT BUCKET FOLDER READY"""
import concurrent.futures
import json
import os
import signal
import sys
import threading

# Read by moto when it is imported: every request after these is checked against IAM's keys.
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "4"

import boto3  # noqa: E402
import flask  # noqa: E402
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402


def url_as_sent(request):
    """The request's URL, its path and query as the client sent them. Flask's own decodes them
    (%2F becomes '/', %2B '+'), and moto checks signatures over that, where S3 checks the request
    as sent: every listing of a prefix, and every key holding '+', '=', '%', '!' or non-ASCII
    (boto3's requests too), would fail its check."""
    raw = request.environ.get("RAW_URI") or request.environ.get("REQUEST_URI")
    if raw:
        return request.host_url.rstrip("/") + raw
    query = request.environ.get("QUERY_STRING", "")
    return request.base_url + ("?" + query if query else "")


flask.Request.url = property(url_as_sent)


def with_anonymous_reads(authorize):
    """moto checks every request after the first few as signed, and fails one that is not (an
    error 500). S3 reads an anonymous request of an object as its bucket's policy allows: a
    public site's bucket lets anyone GET its objects. So does this, for GET and HEAD."""
    from moto.iam.access_control import PermissionResult
    from moto.s3.models import s3_backends
    from moto.utilities.utils import get_partition

    def checked(self, bucket_name=None, key_name=None):
        unsigned = "Authorization" not in self.headers and "X-Amz-Signature" not in self.querystring
        if unsigned and bucket_name and key_name and self.method in ("GET", "HEAD"):
            bucket = s3_backends[self.current_account][get_partition(self.region)].buckets.get(bucket_name)
            resource = f"arn:aws:s3:::{bucket_name}/{key_name}"
            if bucket is not None and bucket.get_permission("s3:GetObject", resource) == PermissionResult.PERMITTED:
                return None
        return authorize(self, bucket_name, key_name)
    return checked


from moto.core.authorization import ActionAuthenticatorMixin  # noqa: E402

ActionAuthenticatorMixin._authenticate_and_authorize_s3_action = with_anonymous_reads(
    ActionAuthenticatorMixin._authenticate_and_authorize_s3_action)


class CountedRequests:
    """The server's application, each request logged once the log is opened."""

    def __init__(self, application):
        self.application = application
        self.log = None
        self.lock = threading.Lock()

    def __call__(self, environ, start_response):
        if self.log is not None:
            query = environ.get("QUERY_STRING", "")
            with self.lock:
                self.log.write(f"{environ['REQUEST_METHOD']} {environ['PATH_INFO']}"
                               f"{'?' + query if query else ''} {environ.get('HTTP_RANGE', '-')}\n")
                self.log.flush()
        return self.application(environ, start_response)


def main():
    port, bucket, folder, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    application = CountedRequests(DomainDispatcherApplication(create_backend_app))
    server = make_server("127.0.0.1", port, application, threaded=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    endpoint = f"http://127.0.0.1:{port}"
    anyone = dict(endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="x",
                  aws_secret_access_key="x")
    iam = boto3.client("iam", **anyone)
    iam.create_user(UserName="tester")
    iam.put_user_policy(UserName="tester", PolicyName="all", PolicyDocument=json.dumps(
        {"Version": "2012-10-17",
         "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    key = iam.create_access_key(UserName="tester")["AccessKey"]
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                      aws_access_key_id=key["AccessKeyId"],
                      aws_secret_access_key=key["SecretAccessKey"])
    s3.create_bucket(Bucket=bucket)

    def put(path):
        with open(path, "rb") as f:
            s3.put_object(Bucket=bucket, Key=os.path.relpath(path, folder), Body=f.read())

    paths = []
    for root, folders, files in os.walk(folder):
        folders.sort()
        paths.extend(os.path.join(root, name) for name in sorted(files))
    # Side by side: a test's thousand keys put one by one took most of its start-up bound on a
    # busy machine.
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for done in [pool.submit(put, path) for path in paths]:
            done.result()
    application.log = open(ready + ".requests", "w")
    with open(ready + ".part", "w") as f:
        f.write(f"{key['AccessKeyId']} {key['SecretAccessKey']}\n")
    os.rename(ready + ".part", ready)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
