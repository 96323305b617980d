// The load flow's first page: logs in and keeps the PIN in the PIN cache, through which the
// browser processes that follow find the token logged in.
step('Logged in and saved the PIN in the PIN cache', function () {
    api.login(0, USER_PIN);
    api.savePin(0);
});
done();
