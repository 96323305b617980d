// Must fail: the page reports a failure.
fail('reported by the page');
